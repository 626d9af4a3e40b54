import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { RemoteEntry } from "./bridge";
import { FileTable, OVERSCAN, ROW_HEIGHT } from "./FileTable";
import { entry, fakeHeights } from "./testing/drive";

const VIEW_HEIGHT = 600;
let restore: () => void;
beforeEach(() => {
  restore = fakeHeights({ scroller: VIEW_HEIGHT });
});
afterEach(() => restore());

type Handlers = Record<"onOpen" | "onInspect" | "onDownload" | "onRename" | "onDelete", Mock<(e: RemoteEntry) => void>>;

function renderTable(entries: RemoteEntry[], opts: { writable?: boolean; busyPath?: string | null } = {}) {
  const handlers: Handlers = {
    onOpen: vi.fn(),
    onInspect: vi.fn(),
    onDownload: vi.fn(),
    onRename: vi.fn(),
    onDelete: vi.fn(),
  };
  function Host() {
    const ref = useRef<HTMLDivElement>(null);
    return (
      <div className="scroller" ref={ref} style={{ overflow: "auto" }}>
        <FileTable
          entries={entries}
          writable={opts.writable ?? true}
          busyPath={opts.busyPath ?? null}
          scrollRef={ref}
          {...handlers}
        />
      </div>
    );
  }
  const view = render(<Host />);
  return { ...view, handlers, scroller: view.container.querySelector(".scroller") as HTMLElement };
}

const rows = (c: HTMLElement) => [...c.querySelectorAll<HTMLElement>(".table-row")];
const many = (n: number) => Array.from({ length: n }, (_, i) => entry(`/Z/f${String(i).padStart(5, "0")}.txt`));

describe("FileTable", () => {
  it("shows the head and one empty line for an empty list", () => {
    const { container } = renderTable([]);
    expect(within(container.querySelector(".table-head")!).getAllByText(/./).map((e) => e.textContent)).toEqual([
      "Nom",
      "Modifié",
      "Taille",
      "Actions",
    ]);
    expect(screen.getByText("Aucun élément ne correspond.")).toBeTruthy();
    expect(rows(container)).toHaveLength(0);
  });

  it("renders about the visible rows plus the overscan of 5,000 entries, each at index × 49", async () => {
    const entries = many(5000);
    const { container, scroller } = renderTable(entries);
    const visible = Math.ceil(VIEW_HEIGHT / ROW_HEIGHT);
    let shown = rows(container);
    expect(shown.length).toBeGreaterThanOrEqual(visible);
    expect(shown.length).toBeLessThanOrEqual(visible + OVERSCAN + 1);
    // The container is as tall as all rows, so the scroll bar covers the whole list.
    expect((container.querySelector(".table-rows") as HTMLElement).style.height).toBe(`${5000 * ROW_HEIGHT}px`);

    // Scrolled to the middle: the visible rows and 8 on each side, placed by index.
    const first = 2500;
    scroller.scrollTop = first * ROW_HEIGHT;
    await act(async () => {
      fireEvent.scroll(scroller);
    });
    shown = rows(container);
    expect(shown.length).toBeGreaterThanOrEqual(visible + 2 * OVERSCAN - 1);
    expect(shown.length).toBeLessThanOrEqual(visible + 2 * OVERSCAN + 1);
    for (const row of shown) {
      const index = entries.findIndex((e) => e.path === row.dataset.path);
      expect(row.style.transform).toBe(`translateY(${index * ROW_HEIGHT}px)`);
    }
    const indexes = shown.map((r) => entries.findIndex((e) => e.path === r.dataset.path));
    expect(Math.min(...indexes)).toBe(first - OVERSCAN);
  });

  it("never opens a row from its action cell, only from the rest of the row", () => {
    const file = entry("/Z/a.txt");
    const { container, handlers } = renderTable([file]);
    const row = rows(container)[0];
    const cell = row.querySelector(".cell-actions") as HTMLElement;
    for (const title of ["Détails", "Télécharger", "Renommer", "Supprimer"]) fireEvent.click(within(cell).getByTitle(title));
    fireEvent.click(cell);
    expect(handlers.onOpen).not.toHaveBeenCalled();
    expect(handlers.onInspect).toHaveBeenCalledWith(file);
    expect(handlers.onDownload).toHaveBeenCalledWith(file);
    expect(handlers.onRename).toHaveBeenCalledWith(file);
    expect(handlers.onDelete).toHaveBeenCalledWith(file);
    fireEvent.click(row.querySelector(".name")!);
    expect(handlers.onOpen).toHaveBeenCalledWith(file);
  });

  it("marks every row of a read-only folder and offers neither rename nor delete", () => {
    const { container } = renderTable([entry("/Z/d", true), entry("/Z/a.txt")], { writable: false });
    for (const row of rows(container)) {
      expect(within(row).getByTitle("Lecture seule").textContent).toBe("🔒");
      expect(within(row).queryByTitle("Renommer")).toBeNull();
      expect(within(row).queryByTitle("Supprimer")).toBeNull();
    }
  });

  it("shows the busy row's spinner and disables every download while an action runs", () => {
    const { container } = renderTable([entry("/Z/a.txt"), entry("/Z/b.txt"), entry("/Z/d", true)], {
      busyPath: "/Z/a.txt",
    });
    const [a, b, d] = rows(container);
    expect(a.className).toBe("table-row busy");
    expect(a.querySelector(".spinner")).not.toBeNull();
    expect(a.querySelector(".ext-tile")).toBeNull();
    expect(b.className).toBe("table-row");
    for (const row of [a, b]) {
      expect((within(row).getByTitle("Télécharger") as HTMLButtonElement).disabled).toBe(true);
      for (const t of ["Détails", "Renommer", "Supprimer"]) expect((within(row).getByTitle(t) as HTMLButtonElement).disabled).toBe(false);
    }
    // Folders have no download button at all.
    expect(within(d).queryByTitle("Télécharger")).toBeNull();
  });

  it.each<[string, RemoteEntry, string, string, string]>([
    ["a folder", entry("/Z/d", true, { size: 5 }), "folder-icon", "—", ""],
    ["a file without size", entry("/Z/a.pdf", false, { size: null }), "ext-tile", "—", "PDF"],
    ["a file from before 1990", entry("/Z/notes", false, { size: 2048, lastModified: 631151999 }), "ext-tile", "2,0 ko", "•"],
  ])("%s shows its icon and placeholders", (_, e, icon, size, ext) => {
    const { container } = renderTable([e]);
    const row = rows(container)[0];
    expect(row.querySelector(`.${icon}`)).not.toBeNull();
    expect(row.querySelector(".cell-size")!.textContent).toBe(size);
    expect(row.querySelector(".cell-meta")!.textContent).toBe("—");
    if (ext) expect(row.querySelector(".ext-tile")!.textContent).toBe(ext);
  });
});

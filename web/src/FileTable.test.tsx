import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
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

function renderTable(
  entries: RemoteEntry[],
  opts: { writable?: boolean; busyPath?: string | null; focusRequest?: { index: number }; label?: string } = {},
) {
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
        <button type="button">avant</button>
        <FileTable
          label={opts.label}
          focusRequest={opts.focusRequest}
          entries={entries}
          writable={opts.writable ?? true}
          busyPath={opts.busyPath ?? null}
          scrollRef={ref}
          {...handlers}
        />
        <button type="button">après</button>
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

const focusedPath = () => (document.activeElement as HTMLElement).closest<HTMLElement>(".table-row")?.dataset.path;
const focusedName = () => document.activeElement?.getAttribute("aria-label") ?? "row";

describe("FileTable to assistive technology", () => {
  it("is a grid whose column headers name the cells and whose buttons are named in French", () => {
    renderTable([entry("/Z/d", true), entry("/Z/a.txt")], { label: "Z" });
    const grid = screen.getByRole("grid", { name: "Z" });
    expect(grid.getAttribute("aria-rowcount")).toBe("3");
    expect(within(grid).getAllByRole("columnheader").map((h) => h.textContent)).toEqual([
      "Nom",
      "Modifié",
      "Taille",
      "Actions",
    ]);
    const [head, folder, file] = within(grid).getAllByRole("row");
    expect(head.getAttribute("aria-rowindex")).toBe("1");
    expect([folder, file].map((r) => r.getAttribute("aria-rowindex"))).toEqual(["2", "3"]);
    // Four cells a row, under the four headers.
    for (const r of [folder, file]) expect(within(r).getAllByRole("gridcell")).toHaveLength(4);
    expect(within(file).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Détails",
      "Télécharger",
      "Renommer",
      "Supprimer",
    ]);
    for (const name of ["Détails", "Télécharger", "Renommer", "Supprimer"]) {
      const button = within(file).getByRole("button", { name });
      // The glyph is not read out.
      expect(button.firstElementChild!.getAttribute("aria-hidden")).toBe("true");
    }
    expect(within(folder).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Détails",
      "Renommer",
      "Supprimer",
    ]);
  });

  it("names the read-only mark and keeps the grid's structure when empty", () => {
    renderTable([entry("/Z/a.txt")], { writable: false });
    expect(screen.getByRole("img", { name: "Lecture seule" }).textContent).toBe("🔒");
    const { container } = renderTable([]);
    const empty = within(container).getByRole("grid");
    expect(within(empty).getByRole("gridcell").textContent).toBe("Aucun élément ne correspond.");
  });
});

describe("FileTable from the keyboard", () => {
  it("is one Tab stop, walked with the arrows, Home and End", async () => {
    const user = userEvent.setup();
    renderTable([entry("/Z/d", true), entry("/Z/a.txt"), entry("/Z/b.txt")]);
    await user.tab();
    await user.tab();
    expect(focusedPath()).toBe("/Z/d");
    await user.tab();
    expect(document.activeElement!.textContent).toBe("après");

    await user.tab({ shift: true });
    expect(focusedPath()).toBe("/Z/d");
    const steps: [string, string | undefined, string][] = [
      ["{ArrowDown}", "/Z/a.txt", "row"],
      ["{ArrowRight}", "/Z/a.txt", "Détails"],
      ["{ArrowRight}", "/Z/a.txt", "Télécharger"],
      ["{ArrowRight}", "/Z/a.txt", "Renommer"],
      ["{ArrowRight}", "/Z/a.txt", "Supprimer"],
      ["{ArrowRight}", "/Z/a.txt", "Supprimer"],
      ["{ArrowDown}", "/Z/b.txt", "Supprimer"],
      ["{ArrowDown}", "/Z/b.txt", "Supprimer"],
      // A folder has no download: the row takes the place of the missing button.
      ["{ArrowLeft}{ArrowLeft}", "/Z/b.txt", "Télécharger"],
      ["{Home}", "/Z/d", "row"],
      ["{ArrowUp}", "/Z/d", "row"],
      ["{End}", "/Z/b.txt", "row"],
      ["{ArrowLeft}", "/Z/b.txt", "row"],
    ];
    for (const [keys, path, name] of steps) {
      await user.keyboard(keys);
      expect([keys, focusedPath(), focusedName()]).toEqual([keys, path, name]);
    }
    // Up at the top stays where it is.
    await user.keyboard("{ArrowUp}{ArrowUp}{ArrowRight}{ArrowRight}{ArrowUp}");
    expect([focusedPath(), focusedName()]).toEqual(["/Z/d", "Renommer"]);
    await user.keyboard("{ArrowLeft}{ArrowLeft}");

    // Tab leaves from where the keyboard is, and comes back to it.
    await user.keyboard("{ArrowDown}{ArrowRight}");
    await user.tab();
    expect(document.activeElement!.textContent).toBe("après");
    await user.tab({ shift: true });
    expect([focusedPath(), focusedName()]).toEqual(["/Z/a.txt", "Détails"]);
    // Only one element of the grid is in the Tab order.
    expect(document.querySelectorAll('[role="grid"] [tabindex="0"]')).toHaveLength(1);
  });

  it("keeps Enter on a button the button's, and on the row an open", async () => {
    const user = userEvent.setup();
    const file = entry("/Z/a.txt");
    const { handlers } = renderTable([file]);
    await user.tab();
    await user.tab();
    await user.keyboard("{ArrowRight}{ArrowRight}{ArrowRight}{ArrowRight}{Enter}");
    expect(handlers.onDelete).toHaveBeenCalledWith(file);
    expect(handlers.onOpen).not.toHaveBeenCalled();
    await user.keyboard("{Home}{Enter}");
    expect(handlers.onOpen).toHaveBeenCalledWith(file);
  });

  it("scrolls a row out of view in before it takes the focus, and keeps it rendered", async () => {
    const user = userEvent.setup();
    const entries = many(5000);
    const { scroller, container } = renderTable(entries);
    // jsdom lays nothing out: the rows start at the top of what the container scrolls.
    const rowsBox = container.querySelector(".table-rows") as HTMLElement;
    rowsBox.getBoundingClientRect = () => ({ top: -scroller.scrollTop }) as DOMRect;
    await user.tab();
    await user.tab();
    await user.keyboard("{End}");
    expect(focusedPath()).toBe(entries[4999].path);
    expect(scroller.scrollTop).toBe(5000 * ROW_HEIGHT - VIEW_HEIGHT);
    await user.keyboard("{ArrowUp}{ArrowRight}");
    expect([focusedPath(), focusedName()]).toEqual([entries[4998].path, "Détails"]);
    await user.keyboard("{Home}");
    expect(focusedPath()).toBe(entries[0].path);
    expect(scroller.scrollTop).toBe(0);
    await user.keyboard("{PageDown}");
    const page = Math.floor(VIEW_HEIGHT / ROW_HEIGHT) - 1;
    expect(focusedPath()).toBe(entries[page].path);

    // Scrolled far away by the wheel, the focused row is still there with the focus.
    scroller.scrollTop = 3000 * ROW_HEIGHT;
    await act(async () => {
      fireEvent.scroll(scroller);
    });
    expect(focusedPath()).toBe(entries[page].path);
    await user.keyboard("{ArrowDown}");
    expect(focusedPath()).toBe(entries[page + 1].path);
  });

  it.each<[string, number, number, string | null]>([
    ["the row asked for", 3, 1, "/Z/f00001.txt"],
    ["the last row past the end", 5, 9, "/Z/f00004.txt"],
    ["the table when there is no row", 0, 0, null],
  ])("takes the focus when asked: %s", (_, n, index, path) => {
    const { container } = renderTable(many(n), { focusRequest: { index } });
    if (path === null) expect(document.activeElement).toBe(container.querySelector('[role="grid"]'));
    else expect(focusedPath()).toBe(path);
  });
});

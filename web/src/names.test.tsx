import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import App from "./App";
import { entry, fakeHeights, signedIn, zone } from "./testing/drive";
import { nextFrame, installFakeTransport } from "./testing/session";

// Names come from the drive and the local folder, in any script, and may hold bidirectional
// controls. Each is shown in an element of its own that takes its direction from the name
// (dir="auto", which also isolates it), so that an ellipsis cuts the name's logical end and an
// override inside it cannot reorder the text around it.

const RTL_ZONE = "مشاريع الفريق · פרויקטים משותפים";
const OVERRIDE = "rapport\u202Efdp.exe";

const flush = () => act(async () => {});

/** The elements whose whole text is `text`, each with the element that isolates it, if any. */
function isolation(text: string): { where: string; isolated: boolean }[] {
  const all = [...document.querySelectorAll<HTMLElement>("body *")];
  const holders = all.filter((el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent === text));
  return holders.map((el) => {
    const iso = el.closest("[dir='auto'], bdi");
    return {
      where: el.className || el.tagName.toLowerCase(),
      // The isolating element holds the name and nothing else.
      isolated: iso !== null && iso.textContent === text,
    };
  });
}

let restore: () => void;
beforeEach(() => {
  restore = fakeHeights({ content: 600 });
});
afterEach(() => restore());

describe("names in any script", () => {
  it("are isolated wherever the page shows them: sidebar, zone cards, table, drawer, activity", async () => {
    const fake = installFakeTransport();
    const rtl = zone("/" + RTL_ZONE, false);
    fake.answer("get_session", { value: signedIn({ syncZone: rtl.path }) });
    render(<App />);
    await flush();
    await act(async () => fake.resolve("list_zones", [zone("/Mon Drive"), rtl]));

    // The home page: its card and the sidebar's item.
    const home = isolation(RTL_ZONE);
    expect(home.map((h) => h.where).sort()).toEqual(["card-name", "nav-label"]);
    expect(home.every((h) => h.isolated)).toBe(true);

    // The zone's folder: the breadcrumbs, the heading, and the table's row of a name holding an
    // override.
    const label = [...document.querySelectorAll<HTMLElement>(".nav-label")].find((l) => l.textContent === RTL_ZONE)!;
    fireEvent.click(label.closest("button")!);
    await act(async () =>
      fake.resolve("list_dir", [entry(`${rtl.path}/${OVERRIDE}`), entry(`${rtl.path}/${RTL_ZONE}`, true)]),
    );
    const folder = isolation(RTL_ZONE);
    expect(folder.map((h) => h.where).sort()).toEqual(["h1", "name", "nav-label", "span"]);
    expect(folder.every((h) => h.isolated)).toBe(true);
    expect(isolation(OVERRIDE)).toEqual([{ where: "name", isolated: true }]);

    // The drawer's title.
    const row = [...document.querySelectorAll<HTMLElement>(".table-row")].find((r) => r.dataset.path?.endsWith(OVERRIDE))!;
    fireEvent.click(row.querySelector("button")!);
    expect(isolation(OVERRIDE).filter((h) => h.where === "strong")).toEqual([{ where: "strong", isolated: true }]);
    fireEvent.click(document.querySelector(".drawer-head .icon-btn")!);

    // The activity list: the name, and the path in its meta line.
    const path = `${rtl.path}/${OVERRIDE}`;
    act(() => fake.emit("sync:activity", { kind: "downloaded", name: OVERRIDE, path, at: 1_700_000_000 }));
    await nextFrame();
    const activity = [...document.querySelectorAll<HTMLElement>(".nav-label")].find((l) => l.textContent === "Activité")!;
    fireEvent.click(activity.closest("button")!);
    expect(isolation(OVERRIDE)).toEqual([{ where: "card-name", isolated: true }]);
    expect(isolation(path)).toEqual([{ where: "bdi", isolated: true }]);
  });
});

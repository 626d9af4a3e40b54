import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ActivityPage } from "./ActivityPage";
import App from "./App";
import type { Activity, ActivityKind, SyncStatus, Zone } from "./bridge";
import { ConnectorsPage } from "./ConnectorsPage";
import { format_when } from "./format";
import { HomePage } from "./HomePage";
import { PendingPage } from "./PendingPage";
import { connectorTable, home, pendingAssistant, pendingLinks, pendingRequests, pendingSharing } from "./texts";
import { signedIn, zone } from "./testing/drive";
import { nextFrame, installFakeTransport } from "./testing/session";
import { CONNECT_DELAY_MS, useConnectors } from "./useConnectors";

describe("HomePage", () => {
  const renderHome = (zones: Zone[] | null, syncZone: string | null = null, error = "") => {
    const onOpen = vi.fn();
    const onSettings = vi.fn();
    const onRetry = vi.fn();
    const view = render(
      <HomePage zones={zones} error={error} syncZone={syncZone} onOpen={onOpen} onSettings={onSettings} onRetry={onRetry} />,
    );
    return { ...view, onOpen, onSettings, onRetry };
  };
  const notice = () => screen.queryByText("Aucun espace synchronisé.");
  const metas = () => [...document.querySelectorAll(".zone-card .card-meta")].map((m) => m.textContent);

  it("shows only the loading line before the zones are listed", () => {
    const { container } = renderHome(null);
    expect(container.textContent).toBe("Chargement des espaces…");
    expect(container.querySelector(".state .spinner")).not.toBeNull();
  });

  // zones, syncZone, error → notice, empty state, error alert, card metas. A failed listing is
  // not an empty drive: its error stands where the zones would, without "Aucun espace".
  it.each<[string, Zone[], string | null, string, boolean, boolean, (string | null)[]]>([
    ["no zone", [], null, "", false, true, []],
    ["a failed listing", [], null, "Réseau indisponible : x", false, false, []],
    [
      "zones and none synced",
      [zone("/Mon Drive"), zone("/Compta", false)],
      null,
      "",
      true,
      false,
      ["Lecture et écriture", "Lecture seule · dépôt sur demande"],
    ],
    [
      "a synced zone",
      [zone("/Mon Drive"), zone("/Compta", false, { forced: true })],
      "/Compta",
      "",
      false,
      false,
      ["Lecture et écriture", "Lecture seule · dépôt sur demande · synchronisé"],
    ],
    ["a synced zone that is not listed", [zone("/Mon Drive")], "/Ancien", "", false, false, ["Lecture et écriture"]],
  ])("%s", (_, zones, syncZone, error, hasNotice, empty, cardMetas) => {
    renderHome(zones, syncZone, error);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Accueil");
    expect(notice() !== null).toBe(hasNotice);
    expect(screen.queryByText("Le serveur ne sert aucun dossier à la racine du drive.") !== null).toBe(empty);
    expect(document.querySelector(".alert-error .listing-error-text")?.textContent ?? "").toBe(error);
    expect(screen.queryByText("Aucun espace") !== null).toBe(empty);
    expect(metas()).toEqual(cardMetas);
    // The legend is always there once the zones are known.
    expect([...document.querySelectorAll(".legend-item strong")].map((s) => s.textContent)).toEqual(
      home.legend.map(([, title]) => title),
    );
  });

  it("offers to list the zones again after a failure", () => {
    const { onRetry } = renderHome([], "/Mon Drive", "Réseau indisponible : x");
    fireEvent.click(screen.getByRole("button", { name: "Réessayer" }));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });

  it("keeps the synced mark of a card as its own piece, which the card's width never cuts", () => {
    renderHome([zone("/Equipe", false)], "/Equipe");
    const meta = document.querySelector(".zone-card .card-meta")!;
    expect(meta.textContent).toBe("Lecture seule · dépôt sur demande · synchronisé");
    expect([...meta.children].map((c) => [c.className, c.textContent])).toEqual([
      ["card-rights", "Lecture seule · dépôt sur demande"],
      ["card-synced", " · synchronisé"],
    ]);
  });

  it("opens a zone from its card and the settings from the notice", () => {
    const { onOpen, onSettings } = renderHome([zone("/Mon Drive"), zone("/Compta", false)]);
    fireEvent.click(screen.getByText("Compta").closest("button")!);
    expect(onOpen).toHaveBeenCalledWith("/Compta");
    fireEvent.click(screen.getByRole("button", { name: "Choisir" }));
    expect(onSettings).toHaveBeenCalledTimes(1);
  });
});

describe("ActivityPage", () => {
  const idle: SyncStatus = { phase: "idle", message: "À jour", lastSync: null };
  const item = (kind: ActivityKind, n = 0): Activity => ({ kind, name: `f${n}.txt`, path: `/Z/f${n}.txt`, at: 1_700_000_000 + n });

  it.each<[string, Activity[], string | null, string]>([
    ["no local folder, even with items", [item("uploaded")], null, "Aucun dossier local"],
    ["an empty local folder text", [], "", "Aucun dossier local"],
    ["nothing yet", [], "/home/ana/Tolvrane", "Rien à signaler"],
  ])("%s", (_, activity, syncRoot, state) => {
    render(<ActivityPage activity={activity} status={idle} syncRoot={syncRoot} />);
    expect(document.querySelector(".state strong")!.textContent).toBe(state);
    expect(document.querySelector(".activity")).toBeNull();
  });

  it.each<[ActivityKind, string, string]>([
    ["downloaded", "⬇", "Reçu du drive"],
    ["uploaded", "⬆", "Envoyé au drive"],
    ["moved", "→", "Renommé sur le drive — aucun octet renvoyé"],
    ["folder", "📁", "Dossier créé"],
    ["removed", "🗑", "Supprimé ici — retiré du drive ailleurs"],
    ["pushed", "🗑", "Supprimé du drive — retiré ici"],
    ["conflict", "⚠", "Conflit — copie locale mise de côté"],
  ])("shows %s as %s %s", (kind, glyph, label) => {
    const a = item(kind, 3);
    render(<ActivityPage activity={[a]} status={idle} syncRoot="/r" />);
    const row = document.querySelector(".activity-row")!;
    expect(row.querySelector(".activity-glyph")!.textContent).toBe(glyph);
    expect(row.querySelector(".card-name")!.textContent).toBe("f3.txt");
    expect(row.querySelector(".activity-text .card-meta")!.textContent).toBe(`${label} · /Z/f3.txt`);
    expect(row.querySelector(":scope > .card-meta")!.textContent).toBe(format_when(a.at));
  });

  it("keeps two equal items as two rows, newest first, under the status badge", () => {
    const a = item("uploaded", 1);
    render(<ActivityPage activity={[item("moved", 2), a, a]} status={{ phase: "syncing", message: null, lastSync: null }} syncRoot="/r" />);
    expect(document.querySelectorAll(".activity-row")).toHaveLength(3);
    expect(document.querySelector(".activity-row .card-name")!.textContent).toBe("f2.txt");
    expect(document.querySelector(".page-head .badge")!.textContent).toBe("Synchronisation…");
  });

  describe("what the last pass left out", () => {
    const leftOut = [
      { path: "/Z/refusé.txt", name: "refusé.txt", reason: "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation." },
      { path: "/Z/a   b.txt", name: "a   b.txt", reason: "Le serveur a répondu 500." },
    ];
    const passed: SyncStatus = { phase: "idle", message: "1 fichier envoyé · 2 éléments laissés de côté", lastSync: null, leftOut };
    const leftRows = () =>
      [...document.querySelectorAll(".left-out .activity-row")].map((r) => [
        r.querySelector(".card-name")!.textContent,
        r.querySelector(".card-meta")!.textContent,
        r.querySelector(".left-out-reason")!.textContent,
      ]);

    it("lists each item with its path and reason above the activity, under a warning badge", () => {
      render(<ActivityPage activity={[item("uploaded", 1)]} status={passed} syncRoot="/r" />);
      expect(document.querySelector(".left-out .section-label")!.textContent).toBe("Laissés de côté");
      expect(leftRows()).toEqual(leftOut.map((i) => [i.name, i.path, i.reason]));
      expect(document.querySelectorAll(".activity-row:not(.left-out-row)")).toHaveLength(1);
      const badge = document.querySelector(".page-head .badge")!;
      expect([badge.className, badge.textContent]).toEqual(["badge badge-warning", "1 fichier envoyé · 2 éléments laissés de côté"]);
    });

    it("makes both lists Tab stops named by their headings, so that the keyboard scrolls them", async () => {
      const user = userEvent.setup();
      render(<ActivityPage activity={[item("uploaded", 1), item("moved", 2)]} status={passed} syncRoot="/r" />);
      const lists = [screen.getByRole("list", { name: "Laissés de côté" }), screen.getByRole("list", { name: "Activité" })];
      expect(lists.map((l) => l.querySelectorAll(".activity-row").length)).toEqual([2, 2]);
      for (const list of lists) {
        await user.tab();
        expect(document.activeElement).toBe(list);
      }
    });

    it("says nothing of having nothing to report while items are left out", () => {
      render(<ActivityPage activity={[]} status={passed} syncRoot="/r" />);
      expect(leftRows()).toHaveLength(2);
      expect(screen.queryByText("Rien à signaler")).toBeNull();
    });

    it("says how many files a folder left out whole keeps on this computer", () => {
      const status: SyncStatus = {
        phase: "idle",
        message: "2 éléments laissés de côté",
        lastSync: null,
        leftOut: [
          { path: "/Z/Factures 2015-2024", name: "Factures 2015-2024", reason: "Emplacement en lecture seule.", localFiles: 10000 },
          { path: "/Z/Archives", name: "Archives", reason: "Emplacement en lecture seule.", localFiles: 1 },
          { path: "/Z/note.txt", name: "note.txt", reason: "Emplacement en lecture seule." },
          // Anything but a whole number above 0 says nothing.
          { path: "/Z/Vide", name: "Vide", reason: "r", localFiles: 0 },
          { path: "/Z/Faux", name: "Faux", reason: "r", localFiles: "12" as never },
          { path: "/Z/Moitié", name: "Moitié", reason: "r", localFiles: 2.5 },
        ],
      };
      render(<ActivityPage activity={[]} status={status} syncRoot="/r" />);
      expect(leftRows().map((r) => r[0])).toEqual([
        "Factures 2015-2024 — 10\u202f000 fichiers non envoyés",
        "Archives — 1 fichier non envoyé",
        "note.txt",
        "Vide",
        "Faux",
        "Moitié",
      ]);
    });

    // status → the items shown and the badge's class
    it.each<[string, SyncStatus, number, string]>([
      ["an empty list", { ...idle, leftOut: [] }, 0, "badge"],
      ["no list at all", idle, 0, "badge"],
      ["a malformed list", { ...idle, leftOut: [{ path: 3 }, null] as never }, 0, "badge"],
      // A pass under way or failed carries the list over; its badge is the phase's.
      ["a pass under way", { phase: "syncing", message: null, lastSync: null, leftOut }, 2, "badge"],
    ])("with %s", (_, status, n, badgeClass) => {
      render(<ActivityPage activity={[item("uploaded")]} status={status} syncRoot="/r" />);
      expect(leftRows()).toHaveLength(n);
      expect(document.querySelector(".page-head .badge")!.className).toBe(badgeClass);
    });
  });

  it("keeps each row as newer items arrive above it: only the new rows are drawn", () => {
    const status: SyncStatus = { phase: "syncing", message: null, lastSync: null };
    const a1 = item("downloaded", 1);
    const { rerender } = render(<ActivityPage activity={[a1]} status={status} syncRoot="/r" />);
    const first = document.querySelector(".activity-row");
    const a2 = item("downloaded", 2);
    const a3 = item("downloaded", 3);
    rerender(<ActivityPage activity={[a3, a2, a1]} status={status} syncRoot="/r" />);
    const rows = [...document.querySelectorAll(".activity-row")];
    expect(rows.map((r) => r.querySelector(".card-name")!.textContent)).toEqual(["f3.txt", "f2.txt", "f1.txt"]);
    expect(rows[2]).toBe(first);
  });

  it("follows every status event in the real view", async () => {
    const fake = installFakeTransport();
    fake.answer("get_session", { value: signedIn() });
    render(<App />);
    await act(async () => {});
    fireEvent.click(screen.getByText("Activité").closest("button")!);
    act(() => fake.emit("sync:status", { phase: "error", message: "Réseau indisponible : x", lastSync: null }));
    expect(document.querySelector(".page-head .badge")!.textContent).toBe("Réseau indisponible : x");
    act(() => fake.emit("sync:activity", item("downloaded", 9)));
    await nextFrame();
    expect(document.querySelector(".activity-row .card-name")!.textContent).toBe("f9.txt");
  });
});

describe("connectors", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("goes idle → connecting → connected after 900 ms → idle, and counts", () => {
    const { result } = renderHook(() => useConnectors());
    expect(result.current.stateOf("gmail")).toBe("idle");
    act(() => result.current.connect("gmail"));
    expect(result.current.stateOf("gmail")).toBe("connecting");
    act(() => vi.advanceTimersByTime(CONNECT_DELAY_MS - 1));
    expect([result.current.stateOf("gmail"), result.current.connectedCount]).toEqual(["connecting", 0]);
    act(() => vi.advanceTimersByTime(1));
    expect([result.current.stateOf("gmail"), result.current.connectedCount]).toEqual(["connected", 1]);
    act(() => result.current.disconnect("gmail"));
    expect([result.current.stateOf("gmail"), result.current.connectedCount]).toEqual(["idle", 0]);
  });

  it("clears its timers when the signed-in view goes", () => {
    const { result, unmount } = renderHook(() => useConnectors());
    act(() => result.current.connect("gmail"));
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  function page(over: Partial<Parameters<typeof ConnectorsPage>[0]> = {}) {
    const props = {
      appUrl: "https://app.example.test",
      stateOf: () => "idle" as const,
      connect: vi.fn(),
      disconnect: vi.fn(),
      connectedCount: 0,
      ...over,
    };
    render(<ConnectorsPage {...props} />);
    return props;
  }
  const card = (id: string) => document.querySelector<HTMLElement>(`[data-connector="${id}"]`)!;

  it.each([
    [0, "Aucun compte connecté"],
    [1, "1 compte connecté"],
    [2, "2 comptes connectés"],
  ])("head line for %d", (n, text) => {
    page({ connectedCount: n });
    expect(document.querySelector(".page-head .card-meta")!.textContent).toBe(text);
  });

  it("shows the four button states, and the two unavailable ones as Bientôt whatever their state", () => {
    const states: Record<string, "idle" | "connecting" | "connected"> = {
      gmail: "connected",
      qonto: "connecting",
      dropbox: "connected",
    };
    const p = page({ stateOf: (id: string) => states[id] ?? "idle" });
    expect(document.querySelectorAll(".connector")).toHaveLength(10);
    const btn = (id: string) => within(card(id)).getByRole("button") as HTMLButtonElement;
    expect([btn("gmail").textContent, btn("gmail").className, card("gmail").className]).toEqual([
      "Déconnecter",
      "btn btn-outline btn-block",
      "connector connected",
    ]);
    expect(within(card("gmail")).getByText("Connecté").className).toBe("badge badge-success");
    expect([btn("qonto").textContent, btn("qonto").disabled, btn("qonto").querySelector(".spinner-light") !== null]).toEqual([
      " Connexion…",
      true,
      true,
    ]);
    for (const id of ["dropbox", "mcp-github"]) expect([btn(id).textContent, btn(id).disabled]).toEqual(["Bientôt", true]);
    fireEvent.click(btn("mcp-notion"));
    expect(p.connect).toHaveBeenCalledWith("mcp-notion");
    fireEvent.click(btn("gmail"));
    expect(p.disconnect).toHaveBeenCalledWith("gmail");
    expect(within(card("mcp-notion")).getByText("Serveur MCP")).toBeTruthy();
    expect(within(card("gmail")).getByText("Connexion API")).toBeTruthy();
    expect((card("pennylane").querySelector(".connector-glyph") as HTMLElement).style.color).toBe("rgb(31, 122, 90)");
  });

  it("lists the api connectors first, then the MCP servers, in table order", () => {
    page();
    const sections = [...document.querySelectorAll(".connector-section")];
    expect(sections.map((s) => s.querySelector(".section-label")!.textContent)).toEqual(["Applications", "Serveurs MCP"]);
    expect(sections.flatMap((s) => [...s.querySelectorAll<HTMLElement>(".connector")].map((c) => c.dataset.connector))).toEqual(
      connectorTable.map((c) => c.id),
    );
  });

  it("counts both sections in the sidebar badge of the real view", async () => {
    const fake = installFakeTransport();
    fake.answer("get_session", { value: signedIn() });
    render(<App />);
    await act(async () => {});
    const item = () =>
      [...document.querySelectorAll(".nav-item")].find((b) => b.querySelector(".nav-label")?.textContent === "Connecter vos comptes")!;
    fireEvent.click(item());
    expect(item().querySelector(".nav-badge")).toBeNull();
    fireEvent.click(within(card("gmail")).getByRole("button"));
    fireEvent.click(within(card("mcp-notion")).getByRole("button"));
    // Leaving the page during the delay still ends connected.
    fireEvent.click(screen.getByText("Activité").closest("button")!);
    act(() => vi.advanceTimersByTime(CONNECT_DELAY_MS));
    expect(item().querySelector(".nav-badge")!.textContent).toBe("2");
  });
});

describe("web application links", () => {
  it.each([pendingAssistant, pendingSharing, pendingLinks, pendingRequests])("$title opens appUrl + /app", (p) => {
    const fake = installFakeTransport();
    render(<PendingPage pending={p} appUrl="https://app.example.test" />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(p.title);
    fireEvent.click(screen.getByRole("button", { name: "Ouvrir dans Tolvrane ↗" }));
    expect(fake.callsOf("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "https://app.example.test/app" }]);
  });

  it("the connectors page opens the address the settings hold now", () => {
    const fake = installFakeTransport();
    const props = { stateOf: () => "idle" as const, connect: vi.fn(), disconnect: vi.fn(), connectedCount: 0 };
    const view = render(<ConnectorsPage appUrl="https://a.test" {...props} />);
    view.rerender(<ConnectorsPage appUrl="https://b.test" {...props} />);
    fireEvent.click(screen.getByRole("button", { name: "Gérer les accès dans Tolvrane ↗" }));
    expect(fake.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "https://b.test/app" });
  });
});

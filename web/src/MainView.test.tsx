import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import App from "./App";
import type { RemoteEntry, SessionInfo, Zone } from "./bridge";
import { actions, browser } from "./texts";
import { entry, fakeHeights, signedIn, zone } from "./testing/drive";
import type { FakeTransport } from "./testing/fakeTransport";
import { nextFrame, installFakeTransport } from "./testing/session";

const flush = () => act(async () => {});
const unauthorized = { code: "unauthorized", message: "Identifiants refusés. Le jeton a peut-être été révoqué." };

let restore: () => void;
beforeEach(() => {
  restore = fakeHeights({ content: 600 });
});
afterEach(() => restore());

/** Signs in through App with the given session and answers get_session at once. */
async function start(over: Partial<SessionInfo> = {}): Promise<{ fake: FakeTransport; s: SessionInfo }> {
  const fake = installFakeTransport();
  const s = signedIn(over);
  fake.answer("get_session", { value: s });
  render(<App />);
  await flush();
  return { fake, s };
}

const answer = (fake: FakeTransport, cmd: string, value: unknown) => act(async () => fake.resolve(cmd, value));
const fail = (fake: FakeTransport, cmd: string, error: unknown) => act(async () => fake.reject(cmd, error));

function navItem(label: string): HTMLElement {
  const item = [...document.querySelectorAll<HTMLElement>(".nav-item")].find(
    (b) => b.querySelector(".nav-label")?.textContent === label,
  );
  if (!item) throw new Error(`no nav item ${label}`);
  return item;
}

function row(path: string): HTMLElement {
  const found = [...document.querySelectorAll<HTMLElement>(".table-row")].find((r) => r.dataset.path === path);
  if (!found) throw new Error(`no row ${path}`);
  return found;
}
const rowPaths = () => [...document.querySelectorAll<HTMLElement>(".table-row")].map((r) => r.dataset.path);
const toastTexts = () => [...document.querySelectorAll(".toast .body")].map((t) => t.textContent);
const onSignIn = () => document.querySelector(".login") !== null;

const ZONES: Zone[] = [zone("/Mon Drive"), zone("/Compta", false)];
const ENTRIES: RemoteEntry[] = [entry("/Mon Drive/Photos", true), entry("/Mon Drive/a.txt"), entry("/Mon Drive/b.txt")];

/** Signed in, zones listed, inside /Mon Drive with its entries shown. */
async function inFolder(over: Partial<SessionInfo> = {}, entries = ENTRIES) {
  const ctx = await start(over);
  await answer(ctx.fake, "list_zones", ZONES);
  fireEvent.click(navItem("Mon Drive"));
  await answer(ctx.fake, "list_dir", entries);
  return ctx;
}

describe("zones and the automatic zone choice", () => {
  it.each<[string, Zone[], string | null, string | null]>([
    ["/Mon Drive first", [zone("/Equipe"), zone("/Mon Drive", false)], null, "/Mon Drive"],
    ["the first writable zone", [zone("/Lecture", false), zone("/Equipe"), zone("/Autre")], null, "/Equipe"],
    ["none writable", [zone("/A", false)], null, null],
    ["already set", [zone("/Mon Drive")], "/Ailleurs", null],
  ])("%s", async (_, zones, syncZone, chosen) => {
    const { fake, s } = await start({ syncZone });
    await answer(fake, "list_zones", zones);
    const calls = fake.callsOf("set_sync_zone");
    if (chosen === null) {
      expect(calls).toHaveLength(0);
      return;
    }
    expect(calls.map((c) => c.args)).toEqual([{ path: chosen }]);
    // The answer becomes the session record, which lists the zones again and chooses nothing.
    await answer(fake, "set_sync_zone", { ...s, syncZone: chosen });
    expect(fake.callsOf("list_zones")).toHaveLength(2);
    await answer(fake, "list_zones", zones);
    expect(fake.callsOf("set_sync_zone")).toHaveLength(1);
  });

  it("does not retry a failed choice, and sends no second one while the first is pending", async () => {
    const { fake, s } = await start({ syncZone: null });
    await answer(fake, "list_zones", ZONES);
    expect(fake.callsOf("set_sync_zone")).toHaveLength(1);
    // Another command hands over a new record meanwhile (still without a zone): listed again,
    // but the pending choice is not sent twice.
    fireEvent.click(navItem("Réglages"));
    await answer(fake, "list_zones", ZONES); // the settings page's own list
    await answer(fake, "plugin:autostart|is_enabled", false);
    fireEvent.click(screen.getAllByRole("button", { name: "Désactiver" }).at(-1)!);
    await answer(fake, "set_notifications", { ...s, syncZone: null, notifications: false });
    await answer(fake, "list_zones", ZONES);
    expect(fake.callsOf("set_sync_zone")).toHaveLength(1);
    await fail(fake, "set_sync_zone", { code: "state", message: "Base d'état locale : x" });
    // No message, no loop.
    expect(fake.callsOf("set_sync_zone")).toHaveLength(1);
    expect(fake.calls.filter((c) => !c.settled).map((c) => c.cmd)).not.toContain("list_zones");
    expect(document.querySelector(".alert-error")).toBeNull();
  });

  it("lists the zones and the current folder again for every new session record", async () => {
    const { fake, s } = await inFolder();
    expect(fake.callsOf("list_zones")).toHaveLength(1);
    expect(fake.callsOf("list_dir")).toHaveLength(1);
    fireEvent.click(navItem("Réglages"));
    await answer(fake, "list_zones", ZONES);
    fireEvent.click(screen.getAllByRole("button", { name: "Désactiver" }).at(-1)!);
    await answer(fake, "set_notifications", { ...s, notifications: false });
    expect(fake.callsOf("list_zones")).toHaveLength(3);
    // Not in a folder: nothing listed. Back in it: listed, and again for the next record.
    expect(fake.callsOf("list_dir")).toHaveLength(1);
    fireEvent.click(navItem("Mon Drive"));
    expect(fake.callsOf("list_dir")).toHaveLength(2);
  });

  it("lists the zones again after a write-right change, so the sidebar and home cards follow", async () => {
    const { fake } = await start();
    await answer(fake, "list_zones", ZONES);
    fireEvent.click(navItem("Réglages"));
    await answer(fake, "list_zones", ZONES);
    fireEvent.click(screen.getByRole("button", { name: "Forcer l'écriture" }));
    await answer(fake, "set_zone_writable", null);
    // The settings page's list and the drive browser's.
    expect(fake.callsOf("list_zones")).toHaveLength(4);
    await act(async () => {
      for (const c of fake.callsOf("list_zones")) if (!c.settled) c.resolve([zone("/Mon Drive"), zone("/Compta", true, { forced: true })]);
    });
    expect(navItem("Compta").querySelector(".nav-icon")!.textContent).toBe("🗂");
  });

  it("shows a zone listing's failure where the zones would be, not an empty drive, and lists again on Réessayer", async () => {
    const { fake } = await start();
    await fail(fake, "list_zones", { code: "network", message: "Réseau indisponible : refusé" });
    expect(screen.getByText("Réseau indisponible : refusé").closest(".listing-error")!.className).toBe(
      "alert alert-error listing-error",
    );
    expect(screen.queryByText("Aucun espace")).toBeNull();
    expect(screen.queryByText("Le serveur ne sert aucun dossier à la racine du drive.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Réessayer" }));
    expect(fake.callsOf("list_zones")).toHaveLength(2);
    expect(screen.getByText("Chargement des espaces…")).toBeTruthy();
    await answer(fake, "list_zones", ZONES);
    expect(document.querySelectorAll(".zone-card")).toHaveLength(2);
    expect(document.querySelector(".alert-error")).toBeNull();
  });
});

describe("unauthorized signs out, keeping the e-mail", () => {
  const expectSignIn = () => {
    expect(onSignIn()).toBe(true);
    expect(screen.getByDisplayValue("ana.lima@example.org")).toBeTruthy();
  };

  it("from the zone listing", async () => {
    const { fake } = await start();
    await fail(fake, "list_zones", unauthorized);
    expectSignIn();
  });

  it("from a folder listing, even with a toast shown", async () => {
    const { fake } = await inFolder();
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Télécharger"));
    await answer(fake, "download_file", "/home/ana/Tolvrane/a.txt");
    expect(toastTexts()).toHaveLength(1);
    fireEvent.click(row("/Mon Drive/Photos"));
    await fail(fake, "list_dir", unauthorized);
    expectSignIn();
    expect(document.querySelector(".toast")).toBeNull();
  });

  const steps: [string, string, (fake: FakeTransport) => Promise<void>][] = [
    ["open", "open_file", async () => void fireEvent.click(row("/Mon Drive/a.txt"))],
    ["download", "download_file", async () => void fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Télécharger"))],
    [
      "delete",
      "delete_entry",
      async (fake) => {
        fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Supprimer"));
        await answer(fake, "plugin:dialog|message", "Ok");
      },
    ],
    [
      "rename",
      "rename_entry",
      async () => {
        fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Renommer"));
        const input = screen.getByLabelText("Nouveau nom");
        fireEvent.change(input, { target: { value: "c.txt" } });
        fireEvent.submit(input.closest("form")!);
      },
    ],
    [
      "new folder",
      "create_folder",
      async () => {
        fireEvent.click(screen.getByRole("button", { name: "Nouveau dossier" }));
        const input = screen.getByLabelText("Nom du dossier");
        fireEvent.change(input, { target: { value: "Neuf" } });
        fireEvent.submit(input.closest("form")!);
      },
    ],
    [
      "upload",
      "upload_file",
      async (fake) => {
        fireEvent.click(screen.getByRole("button", { name: "＋ Déposer" }));
        await answer(fake, "plugin:dialog|open", ["/tmp/x.txt"]);
      },
    ],
  ];
  it.each(steps)("from %s", async (_, cmd, act_) => {
    const { fake } = await inFolder();
    await act_(fake);
    await fail(fake, cmd, unauthorized);
    expectSignIn();
  });

  it("from the sidebar's sign-out once disconnect answers, and not when it fails", async () => {
    const { fake, s } = await start();
    fireEvent.click(screen.getByRole("button", { name: "Se déconnecter" }));
    await fail(fake, "disconnect", { code: "keychain", message: "Trousseau système inaccessible : x" });
    expect(onSignIn()).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Se déconnecter" }));
    await answer(fake, "disconnect", { ...s, connected: false, username: null });
    expectSignIn();
  });
});

describe("navigation", () => {
  it("clears the filter and kind on navigation, keeps them on a direct view change", async () => {
    const { fake } = await inFolder();
    const filter = () => document.querySelector<HTMLInputElement>(".search .input")!;
    fireEvent.change(filter(), { target: { value: "a" } });
    fireEvent.click(screen.getByRole("button", { name: "Fichiers" }));
    expect(rowPaths()).toEqual(["/Mon Drive/a.txt"]);
    expect(screen.getByText("1 fichier")).toBeTruthy();

    fireEvent.click(navItem("Activité"));
    expect(filter().value).toBe("a");
    expect(filter().disabled).toBe(true);

    fireEvent.click(navItem("Mon Drive"));
    expect(filter().value).toBe("");
    await answer(fake, "list_dir", ENTRIES);
    expect(screen.getByRole("button", { name: "Tout" }).className).toBe("chip active");
    expect(rowPaths()).toHaveLength(3);
  });

  it("goes back by breadcrumbs and ← Retour: folder → zone → home", async () => {
    const { fake } = await inFolder();
    fireEvent.click(row("/Mon Drive/Photos"));
    await answer(fake, "list_dir", [entry("/Mon Drive/Photos/Été", true)]);
    fireEvent.click(row("/Mon Drive/Photos/Été"));
    await answer(fake, "list_dir", []);
    const crumbs = document.querySelector(".crumbs")!;
    expect(crumbs.textContent).toBe("Accueil›Mon Drive›Photos›Été");
    fireEvent.click(within(crumbs as HTMLElement).getByRole("button", { name: "Photos" }));
    expect(fake.callsOf("list_dir").at(-1)!.args).toEqual({ path: "/Mon Drive/Photos" });
    await answer(fake, "list_dir", []);
    fireEvent.click(screen.getByRole("button", { name: "← Retour" }));
    expect(fake.callsOf("list_dir").at(-1)!.args).toEqual({ path: "/Mon Drive" });
    await answer(fake, "list_dir", ENTRIES);
    fireEvent.click(screen.getByRole("button", { name: "← Retour" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Accueil");
    expect(navItem("Accueil").className).toBe("nav-item active");
  });

  it("drops a listing answer for a folder the user has left", async () => {
    const { fake } = await inFolder();
    fireEvent.click(row("/Mon Drive/Photos"));
    fireEvent.click(navItem("Compta"));
    // The answer for Compta comes first, then the late one for Photos.
    await answer(fake, "list_dir", [entry("/Mon Drive/Photos/p.jpg")]);
    expect(document.querySelector(".state")?.textContent).toBe("Chargement…");
    await answer(fake, "list_dir", [entry("/Compta/bilan.xlsx")]);
    expect(rowPaths()).toEqual(["/Compta/bilan.xlsx"]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Compta");
  });

  it("shows a failed listing where the entries would be, with no count, and lists again on Réessayer", async () => {
    const { fake } = await inFolder();
    fireEvent.click(row("/Mon Drive/Photos"));
    await fail(fake, "list_dir", { code: "network", message: "Réseau indisponible : refusé" });
    const shown = screen.getByText("Réseau indisponible : refusé").closest(".listing-error")!;
    expect(shown.className).toBe("alert alert-error listing-error");
    expect(document.querySelector(".table")).toBeNull();
    for (const empty of ["Aucun élément ne correspond.", "Vide"]) expect(screen.queryByText(empty)).toBeNull();
    expect(document.querySelector(".toolbar-count")).toBeNull();
    fireEvent.click(within(shown as HTMLElement).getByRole("button", { name: "Réessayer" }));
    expect(fake.callsOf("list_dir").at(-1)!.args).toEqual({ path: "/Mon Drive/Photos" });
    await answer(fake, "list_dir", [entry("/Mon Drive/Photos/p.jpg")]);
    expect(rowPaths()).toEqual(["/Mon Drive/Photos/p.jpg"]);
    expect(document.querySelector(".alert-error")).toBeNull();
    expect(document.querySelector(".toolbar-count")!.textContent).toBe("1 fichier");
  });

  it("lets a folder's failure go when the user leaves that folder", async () => {
    const { fake } = await inFolder();
    fireEvent.click(row("/Mon Drive/Photos"));
    await fail(fake, "list_dir", { code: "not_found", message: "Introuvable." });
    fireEvent.click(navItem("Accueil"));
    expect(screen.queryByText("Introuvable.")).toBeNull();
    fireEvent.click(navItem("Activité"));
    expect(screen.queryByText("Introuvable.")).toBeNull();
    fireEvent.click(navItem("Compta"));
    expect(screen.queryByText("Introuvable.")).toBeNull();
  });

  it("offers the publication request instead of writing in a read-only zone", async () => {
    const { fake } = await start();
    await answer(fake, "list_zones", ZONES);
    fireEvent.click(navItem("Compta"));
    await answer(fake, "list_dir", [entry("/Compta/a.txt")]);
    expect(screen.getByText("🔒 Lecture seule")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "＋ Déposer" })).toBeNull();
    const sidebarNew = screen.getByRole("button", { name: browser.newFolderSidebar }) as HTMLButtonElement;
    expect([sidebarNew.disabled, sidebarNew.title]).toEqual([true, browser.newFolderNotHere]);
    fireEvent.click(screen.getByRole("button", { name: "📨 Demander la publication" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Demandes");
    expect(navItem("Demandes").className).toBe("nav-item active");
  });
});

describe("sidebar foot and sync button", () => {
  const meter = () => document.querySelector<HTMLElement>(".meter span");

  it.each([
    [{ done: 50, total: 200 }, "25%"],
    [{ done: 50, total: 0 }, "0%"],
    [{ done: 50, total: null }, "0%"],
  ])("the meter of %j is %s wide, and goes with a status that is not syncing", async (p, width) => {
    const { fake } = await start();
    await flush();
    act(() => fake.emit("sync:progress", { name: "rapport.pdf", direction: "up", ...p }));
    await nextFrame();
    expect(meter()!.style.width).toBe(width);
    expect(document.querySelector(".sync-progress-name")!.textContent).toBe("⬆ rapport.pdf");
    act(() => fake.emit("sync:status", { phase: "syncing", message: null, lastSync: null }));
    expect(meter()).not.toBeNull();
    act(() => fake.emit("sync:status", { phase: "idle", message: null, lastSync: null }));
    expect(meter()).toBeNull();
  });

  const footLines = () =>
    [...document.querySelectorAll(".sidebar-foot .sync-state")].map((s) => [s.querySelector(".dot")!.className, s.textContent]);

  it("without a local folder: one off line saying so, and the sync button disabled with its hint", async () => {
    await start({ syncRoot: null });
    expect(footLines()).toEqual([["dot off", "Aucun dossier local"]]);
    const sync = screen.getByRole("button", { name: "Synchroniser" }) as HTMLButtonElement;
    expect([sync.disabled, sync.title]).toEqual([true, browser.syncDisabledTip]);
  });

  it.each([
    [null, { phase: "error", message: "Serveur injoignable", lastSync: null }, [["dot error", "Serveur injoignable"], ["dot off", "Aucun dossier local"]]],
    ["/home/ana/Tolvrane", { phase: "idle", message: null, lastSync: null }, [["dot", "En attente"], ["dot", "/home/ana/Tolvrane"]]],
    ["/home/ana/Tolvrane", { phase: "disabled", message: null, lastSync: null }, [["dot off", "Aucun dossier local"], ["dot", "/home/ana/Tolvrane"]]],
  ])("with the local folder %s and the status %j, the foot reads %j", async (syncRoot, status, lines) => {
    const { fake } = await start({ syncRoot });
    act(() => fake.emit("sync:status", status));
    expect(footLines()).toEqual(lines);
  });

  it.each<[string, object[] | undefined, string]>([
    ["nothing left out", [], "dot"],
    ["no list at all", undefined, "dot"],
    ["items left out", [{ path: "/Mon Drive/x.txt", name: "x.txt", reason: "Le serveur a répondu 500." }], "dot warn"],
  ])("after a pass with %s the status line's dot is %j", async (_, leftOut, cls) => {
    const { fake } = await start();
    const message = leftOut?.length ? "1 élément laissé de côté" : "à jour";
    act(() => fake.emit("sync:status", { phase: "idle", message, lastSync: null, leftOut }));
    expect(footLines()[0]).toEqual([cls, message]);
  });

  it("shows the pass while syncing and sends sync_now when idle", async () => {
    const { fake } = await start();
    await flush();
    act(() => fake.emit("sync:status", { phase: "syncing", message: null, lastSync: null }));
    const button = document.querySelector<HTMLButtonElement>(".topbar-right .btn")!;
    expect([button.textContent, button.disabled, button.querySelector(".spinner") !== null]).toEqual([
      " Synchronisation…",
      true,
      true,
    ]);
    act(() => fake.emit("sync:status", { phase: "idle", message: null, lastSync: null }));
    expect([button.textContent, button.disabled, button.title]).toEqual(["Synchroniser", false, "Synchroniser maintenant"]);
    fireEvent.click(button);
    expect(fake.callsOf("sync_now")).toHaveLength(1);
    expect(document.querySelector(".sync-state")!.textContent).toBe("En attente");
  });

  it("shows the identity: initials, the organisation or else the device", async () => {
    await start({ org: null });
    expect(document.querySelector(".avatar")!.textContent).toBe("AL");
    expect(document.querySelector(".identity-name")!.textContent).toBe("Poste de test");
    expect(document.querySelector(".identity-mail")!.textContent).toBe("ana.lima@example.org");
  });
});

describe("file actions", () => {
  it("deletes only after the confirmation, with the folder text for a folder", async () => {
    const { fake } = await inFolder();
    fireEvent.click(within(row("/Mon Drive/Photos")).getByTitle("Supprimer"));
    await flush();
    expect(fake.pending("plugin:dialog|message").args).toEqual({
      message: actions.confirmFolder("Photos"),
      title: "Confirmer la suppression",
      kind: "warning",
      buttons: "OkCancel",
    });
    // Not busy while asking; cancelled sends nothing.
    expect(document.querySelector(".table-row.busy")).toBeNull();
    await answer(fake, "plugin:dialog|message", "Cancel");
    expect(fake.callsOf("delete_entry")).toHaveLength(0);

    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Détails"));
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Supprimer"));
    await flush();
    expect(fake.pending("plugin:dialog|message").args.message).toBe("Supprimer « a.txt » du drive ?");
    await answer(fake, "plugin:dialog|message", "Ok");
    expect(fake.pending("delete_entry").args).toEqual({ path: "/Mon Drive/a.txt" });
    expect(row("/Mon Drive/a.txt").className).toBe("table-row busy");
    await answer(fake, "delete_entry", null);
    expect(toastTexts()).toEqual(["« a.txt » supprimé."]);
    expect(document.querySelector(".drawer")).toBeNull();
    expect(fake.callsOf("list_dir")).toHaveLength(2);
  });

  it.each([
    ["unchanged", "a.txt", null],
    ["blank-padded but equal", "  a.txt  ", null],
    ["trimmed and new", "  c.txt ", "/Mon Drive/c.txt"],
  ])("renames %s", async (_, typed, to) => {
    const { fake } = await inFolder();
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Renommer"));
    const input = screen.getByLabelText("Nouveau nom") as HTMLInputElement;
    expect(input.value).toBe("a.txt");
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.submit(input.closest("form")!);
    expect(document.querySelector("form")).toBeNull();
    await flush();
    if (to === null) {
      expect(fake.callsOf("rename_entry")).toHaveLength(0);
      return;
    }
    expect(fake.pending("rename_entry").args).toEqual({ from: "/Mon Drive/a.txt", to });
    await answer(fake, "rename_entry", null);
    expect(toastTexts()).toEqual(["Renommé en « c.txt »."]);
    expect(fake.callsOf("list_dir")).toHaveLength(2);
  });

  it("uploads one after the other to the folder of the start; the second failure stops the third", async () => {
    const { fake } = await inFolder();
    fireEvent.click(screen.getByRole("button", { name: "＋ Déposer" }));
    await flush();
    expect(fake.pending("plugin:dialog|open").args).toEqual({ options: { multiple: true, title: "Envoyer des fichiers" } });
    // The user moves on before the dialog answers: the files still go to /Mon Drive.
    fireEvent.click(navItem("Compta"));
    await answer(fake, "plugin:dialog|open", ["/tmp/1.txt", "/tmp/2.txt", "/tmp/3.txt"]);
    expect(fake.pending("upload_file").args).toEqual({ folder: "/Mon Drive", localPath: "/tmp/1.txt" });
    await answer(fake, "upload_file", "/Mon Drive/1.txt");
    expect(fake.pending("upload_file").args).toEqual({ folder: "/Mon Drive", localPath: "/tmp/2.txt" });
    await fail(fake, "upload_file", { code: "quota_exceeded", message: "Espace de stockage insuffisant." });
    expect(fake.callsOf("upload_file")).toHaveLength(2);
    expect(toastTexts()).toEqual(["Espace de stockage insuffisant."]);
    expect(fake.callsOf("list_dir")).toHaveLength(2); // Compta's listing only, no refresh
  });

  it.each([
    [null, 0, null],
    [[], 0, null],
    ["/tmp/seul.txt", 1, "Fichier envoyé."],
    [["/tmp/a", "/tmp/b"], 2, "2 fichiers envoyés."],
  ])("an upload answered %j sends %d and tells %s", async (chosen, n, text) => {
    const { fake } = await inFolder();
    fireEvent.click(screen.getByRole("button", { name: "＋ Déposer" }));
    await answer(fake, "plugin:dialog|open", chosen);
    for (let i = 0; i < n; i++) await answer(fake, "upload_file", "/Mon Drive/x");
    expect(fake.callsOf("upload_file")).toHaveLength(n);
    expect(toastTexts()).toEqual(text ? [text] : []);
    expect(fake.callsOf("list_dir")).toHaveLength(n ? 2 : 1);
  });

  it("creates a folder in the current folder from the toolbar and the sidebar", async () => {
    const { fake } = await inFolder();
    fireEvent.click(screen.getByRole("button", { name: browser.newFolderSidebar }));
    const input = screen.getByLabelText("Nom du dossier");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Nouveau dossier");
    fireEvent.change(input, { target: { value: " Devis " } });
    fireEvent.submit(input.closest("form")!);
    await flush();
    expect(fake.pending("create_folder").args).toEqual({ path: "/Mon Drive/Devis" });
    await fail(fake, "create_folder", { code: "already_exists", message: "La cible existe déjà." });
    expect(toastTexts()).toEqual(["La cible existe déjà."]);
    fireEvent.click(screen.getByRole("button", { name: "Nouveau dossier" }));
    fireEvent.change(screen.getByLabelText("Nom du dossier"), { target: { value: "Autre" } });
    fireEvent.submit(document.querySelector("form")!);
    await answer(fake, "create_folder", null);
    expect(toastTexts().at(-1)).toBe("Dossier « Autre » créé.");
    expect(fake.callsOf("list_dir")).toHaveLength(2);
  });

  it("downloads with the answered path in full, names a not_found entry, and shares the busy path", async () => {
    const { fake } = await inFolder();
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Télécharger"));
    expect(row("/Mon Drive/a.txt").className).toBe("table-row busy");
    // A second action takes over the busy path; the first to end clears it.
    fireEvent.click(row("/Mon Drive/b.txt"));
    expect(row("/Mon Drive/b.txt").className).toBe("table-row busy");
    expect(row("/Mon Drive/a.txt").className).toBe("table-row");
    await answer(fake, "download_file", "/home/ana/Tolvrane/a (2).txt");
    expect(document.querySelector(".table-row.busy")).toBeNull();
    expect(toastTexts()).toEqual(["« a.txt » téléchargé dans /home/ana/Tolvrane/a (2).txt"]);
    await fail(fake, "open_file", { code: "not_found", message: "Introuvable." });
    expect(toastTexts().at(-1)).toBe(actions.notFound("b.txt"));
  });

  it("shows the drawer with the local copy and opens the sharing page behind it", async () => {
    const { fake } = await inFolder();
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Détails"));
    await answer(fake, "local_copy", { path: "/home/ana/Tolvrane/a.txt", isDir: false });
    const drawer = document.querySelector<HTMLElement>(".drawer")!;
    expect(within(drawer).getByText("/home/ana/Tolvrane/a.txt")).toBeTruthy();
    expect(within(drawer).getByTitle("/Mon Drive").textContent).toBe("/Mon Drive");
    fireEvent.click(within(drawer).getByRole("button", { name: "🔗 Partager" }));
    expect(document.querySelector(".drawer")).not.toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Partage");
    expect(document.querySelector(".nav-item.active")).toBeNull();
    fireEvent.click(document.querySelector(".drawer-head .icon-btn")!);
    expect(document.querySelector(".drawer")).toBeNull();
  });
});

describe("details drawer", () => {
  const drawer = () => document.querySelector<HTMLElement>(".drawer");
  const local = () => document.querySelector<HTMLElement>(".drawer-local")!;
  const access = () =>
    [...document.querySelectorAll(".drawer .meta-row")].find((r) => r.firstElementChild!.textContent === "Accès")!
      .lastElementChild!.textContent;

  it("asks the agent whether the local copy is there, and claims nothing before it answers", async () => {
    const { fake } = await inFolder();
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Détails"));
    expect(fake.pending("local_copy").args).toEqual({ path: "/Mon Drive/a.txt" });
    expect(local().textContent).toBe("");
    expect(local().querySelector(".spinner")).not.toBeNull();
    // Not there yet: the file is not said to be on this computer.
    await answer(fake, "local_copy", null);
    expect(local().textContent).toBe("Pas encore synchronisée sur ce poste. « Ouvrir » en récupérera une copie.");
  });

  it.each<[string, RemoteEntry, unknown, string]>([
    ["a file that is there", entry("/Mon Drive/a.txt"), { path: "/home/ana/Tolvrane/a.txt", isDir: false }, "Synchronisée sur ce poste./home/ana/Tolvrane/a.txt"],
    ["a folder there under a file's name", entry("/Mon Drive/a.txt"), { path: "/home/ana/Tolvrane/a.txt", isDir: true }, "Pas encore"],
    ["a folder that is there", entry("/Mon Drive/Photos", true), { path: "/home/ana/Tolvrane/Photos", isDir: true }, "Synchronisée sur ce poste./home/ana/Tolvrane/Photos"],
    ["a failed question", entry("/Mon Drive/a.txt"), new Error("x"), "Pas encore"],
  ])("%s", async (_, e, reply, text) => {
    const { fake } = await inFolder();
    fireEvent.click(within(row(e.path)).getByTitle("Détails"));
    if (reply instanceof Error) await fail(fake, "local_copy", reply);
    else await answer(fake, "local_copy", reply);
    expect(local().textContent!.startsWith(text)).toBe(true);
  });

  it("asks nothing outside the synced zone or without a local folder", async () => {
    const { fake } = await inFolder({ syncRoot: null });
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Détails"));
    expect(fake.callsOf("local_copy")).toHaveLength(0);
    expect(local().textContent).toBe("Pas encore synchronisée sur ce poste. « Ouvrir » en récupérera une copie.");
  });

  it("keeps the entry's own access right above every page", async () => {
    const { fake } = await inFolder();
    fireEvent.click(within(row("/Mon Drive/a.txt")).getByTitle("Détails"));
    await answer(fake, "local_copy", null);
    expect(access()).toBe("Lecture et écriture");
    fireEvent.click(within(drawer()!).getByRole("button", { name: "🔗 Partager" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Partage");
    expect(access()).toBe("Lecture et écriture");
    // The sidebar behind keeps what the page it shows allows.
    expect((screen.getByRole("button", { name: browser.newFolderSidebar }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("keeps Tab inside the drawer and closes it with Escape, back on the button that opened it", async () => {
    const user = userEvent.setup();
    const { fake } = await inFolder();
    const details = within(row("/Mon Drive/a.txt")).getByTitle("Détails");
    await user.click(details);
    await answer(fake, "local_copy", null);
    expect(document.activeElement).toBe(drawer());
    // Seven Tabs and Enter once asked to delete another file; now they go round the drawer.
    const seen: string[] = [];
    for (let i = 0; i < 7; i++) {
      await user.tab();
      expect(drawer()!.contains(document.activeElement)).toBe(true);
      seen.push(document.activeElement!.textContent!);
    }
    expect(seen).toEqual(["✕", "Ouvrir", "Télécharger", "🔗 Partager", "✕", "Ouvrir", "Télécharger"]);
    await user.tab({ shift: true });
    await user.tab({ shift: true });
    expect(document.activeElement!.textContent).toBe("✕");
    // Named by its word, not the glyph's Unicode name.
    expect(document.activeElement).toBe(within(drawer()!).getByRole("button", { name: "Fermer" }));
    await user.tab({ shift: true });
    expect(document.activeElement!.textContent).toBe("🔗 Partager");
    await user.keyboard("{Enter}");
    expect(fake.callsOf("plugin:dialog|message")).toHaveLength(0);
    expect(fake.callsOf("delete_entry")).toHaveLength(0);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Partage");
    await user.keyboard("{Escape}");
    expect(drawer()).toBeNull();
  });

  it("makes everything behind it unreachable while it is open", async () => {
    const { fake } = await inFolder();
    const details = within(row("/Mon Drive/a.txt")).getByTitle("Détails");
    details.focus();
    fireEvent.click(details);
    await answer(fake, "local_copy", null);
    expect(document.querySelector(".app")!.hasAttribute("inert")).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(drawer()).toBeNull();
    expect(document.querySelector(".app")!.hasAttribute("inert")).toBe(false);
    expect(document.activeElement).toBe(details);
  });
});

describe("keyboard in the file table", () => {
  it("opens a row with Enter as a click does, lands on the opened folder's first row; a row's buttons keep their keys", async () => {
    const user = userEvent.setup();
    const { fake } = await inFolder();
    row("/Mon Drive/Photos").focus();
    await user.keyboard("{Enter}");
    expect(fake.callsOf("list_dir").at(-1)!.args).toEqual({ path: "/Mon Drive/Photos" });
    await answer(fake, "list_dir", [entry("/Mon Drive/Photos/p.jpg"), entry("/Mon Drive/Photos/q.jpg")]);
    const photo = row("/Mon Drive/Photos/p.jpg");
    expect(photo.tabIndex).toBe(0);
    // The keyboard is in the opened folder, not on the page's body.
    expect(document.activeElement).toBe(photo);
    // The row's buttons are reached with the arrows, not each with a Tab stop.
    await user.keyboard("{ArrowRight}");
    expect(document.activeElement).toBe(within(photo).getByTitle("Détails"));
    await user.keyboard("{Enter}");
    expect(document.querySelector(".drawer")).not.toBeNull();
    expect(fake.callsOf("open_file")).toHaveLength(0);
    await user.keyboard("{Escape}");
    photo.focus();
    await user.keyboard(" ");
    expect(fake.pending("open_file").args).toEqual({ path: "/Mon Drive/Photos/p.jpg" });
  });

  it("lands on an empty opened folder's table, and on its heading when the listing fails", async () => {
    const user = userEvent.setup();
    const { fake } = await inFolder();
    row("/Mon Drive/Photos").focus();
    await user.keyboard("{Enter}");
    await answer(fake, "list_dir", []);
    expect(document.activeElement).toBe(screen.getByRole("grid", { name: "Photos" }));
    fireEvent.click(screen.getByText("← Retour"));
    await answer(fake, "list_dir", ENTRIES);
    row("/Mon Drive/Photos").focus();
    await user.keyboard("{Enter}");
    await fail(fake, "list_dir", { code: "network", message: "Réseau indisponible : x" });
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Photos" }));
  });

  it.each<[string, string, string, boolean]>([
    ["the next row", "/Mon Drive/a.txt", "/Mon Drive/b.txt", false],
    ["the previous row after the last", "/Mon Drive/b.txt", "/Mon Drive/a.txt", false],
    // The new listing can come before the page has drawn its loading state: the table stays.
    ["the next row, the listing answered at once", "/Mon Drive/a.txt", "/Mon Drive/b.txt", true],
  ])("after a delete from the keyboard goes to %s", async (_, deleted, next, atOnce) => {
    const user = userEvent.setup();
    const { fake } = await inFolder();
    row(deleted).focus();
    await user.keyboard("{ArrowRight}{ArrowRight}{ArrowRight}{ArrowRight}");
    expect(document.activeElement).toBe(within(row(deleted)).getByTitle("Supprimer"));
    await user.keyboard("{Enter}");
    await answer(fake, "plugin:dialog|message", "Ok");
    const after = ENTRIES.filter((e) => e.path !== deleted);
    if (atOnce) {
      const lists = fake.callsOf("list_dir").length;
      await act(async () => {
        fake.resolve("delete_entry", null);
        while (fake.callsOf("list_dir").length === lists) await Promise.resolve();
        fake.resolve("list_dir", after);
      });
    } else {
      await answer(fake, "delete_entry", null);
      await answer(fake, "list_dir", after);
    }
    expect(document.activeElement).toBe(row(next));
  });

  it("after deleting the only entry goes to the table; a cancelled delete stays on its button", async () => {
    const user = userEvent.setup();
    const only = entry("/Mon Drive/a.txt");
    const { fake } = await inFolder({}, [only]);
    row(only.path).focus();
    await user.keyboard("{End}{ArrowRight}{ArrowRight}{ArrowRight}{ArrowRight}{Enter}");
    await answer(fake, "plugin:dialog|message", "Cancel");
    expect(document.activeElement).toBe(within(row(only.path)).getByTitle("Supprimer"));
    await user.keyboard("{Enter}");
    await answer(fake, "plugin:dialog|message", "Ok");
    await answer(fake, "delete_entry", null);
    await answer(fake, "list_dir", []);
    expect(document.activeElement).toBe(screen.getByRole("grid", { name: "Mon Drive" }));
  });

  it("keeps Tab inside the name dialog and cancels it with Escape from any of its controls", async () => {
    const user = userEvent.setup();
    await inFolder();
    await user.click(screen.getByRole("button", { name: "Nouveau dossier" }));
    const dialog = document.querySelector<HTMLElement>(".name-dialog")!;
    expect(document.activeElement).toBe(within(dialog).getByLabelText("Nom du dossier"));
    await user.type(document.activeElement!, "Devis");
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      await user.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
      seen.push(document.activeElement!.tagName + ":" + (document.activeElement!.textContent || ""));
    }
    expect(seen).toEqual(["BUTTON:Annuler", "BUTTON:Créer", "INPUT:", "BUTTON:Annuler"]);
    await user.keyboard("{Escape}");
    expect(document.querySelector(".name-dialog")).toBeNull();
  });
});

import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SessionInfo, Zone } from "./bridge";
import { downloadPercent, SettingsPage } from "./SettingsPage";
import { settings as t } from "./texts";
import { signedIn, zone } from "./testing/drive";
import type { FakeTransport } from "./testing/fakeTransport";
import { installFakeTransport } from "./testing/session";

const flush = () => act(async () => {});
const answer = (fake: FakeTransport, cmd: string, value: unknown) => act(async () => fake.resolve(cmd, value));
const fail = (fake: FakeTransport, cmd: string, error: unknown) => act(async () => fake.reject(cmd, error));

/** Opens the page with its first three queries answered (zones, autostart, version). */
async function open(over: Partial<SessionInfo> = {}, opts: { zones?: Zone[]; autostart?: boolean | Error } = {}) {
  const fake = installFakeTransport();
  const onSession = vi.fn();
  const onSignedOut = vi.fn();
  const onBack = vi.fn();
  let current = signedIn(over);
  const view = render(<SettingsPage session={current} onSession={onSession} onSignedOut={onSignedOut} onBack={onBack} />);
  // The page is shown with the record that App holds: a new one re-renders it.
  const replace = (next: SessionInfo) => {
    current = next;
    view.rerender(<SettingsPage session={current} onSession={onSession} onSignedOut={onSignedOut} onBack={onBack} />);
  };
  onSession.mockImplementation(replace);
  await flush();
  await answer(fake, "list_zones", opts.zones ?? [zone("/Mon Drive"), zone("/Compta", false)]);
  if (opts.autostart instanceof Error) await fail(fake, "plugin:autostart|is_enabled", "refusé");
  else await answer(fake, "plugin:autostart|is_enabled", opts.autostart ?? false);
  await answer(fake, "plugin:app|version", "0.2.0");
  return { fake, onSession, onSignedOut, onBack, session: () => current };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const rowOf = (key: string) =>
  [...document.querySelectorAll<HTMLElement>(".row")].find((r) => r.querySelector(".row-key")?.textContent === key);
const alertText = () => document.querySelector(".alert-error")?.textContent ?? "";

describe("account card", () => {
  it.each<[string, Partial<SessionInfo>, string, boolean]>([
    ["with an organisation", {}, "ana.lima@example.org", true],
    ["with an empty organisation", { org: "" }, "ana.lima@example.org", false],
    ["without user or organisation", { username: null, org: null }, "—", false],
  ])("%s", async (_, over, user, orgRow) => {
    await open(over);
    expect(rowOf("Utilisateur")!.querySelector(".row-val")!.textContent).toBe(user);
    expect(rowOf("Organisation") !== undefined).toBe(orgRow);
    expect(rowOf("Appareil")!.textContent).toContain("Poste de test");
  });

  it("signs out after disconnect answers; a failure stays here with its text", async () => {
    const { fake, onSignedOut } = await open();
    fireEvent.click(button("Se déconnecter"));
    expect(button("Se déconnecter").disabled).toBe(true);
    await fail(fake, "disconnect", { code: "keychain", message: "Trousseau système inaccessible : verrouillé" });
    expect(alertText()).toBe("Trousseau système inaccessible : verrouillé");
    expect(onSignedOut).not.toHaveBeenCalled();
    expect(button("Se déconnecter").disabled).toBe(false);
    fireEvent.click(button("Se déconnecter"));
    expect(alertText()).toBe("");
    await answer(fake, "disconnect", signedIn({ connected: false }));
    expect(onSignedOut).toHaveBeenCalledTimes(1);
  });
});

describe("synced zone and local folder", () => {
  const select = () => document.querySelector<HTMLSelectElement>("select");

  it.each<[string, string | null, string]>([
    ["the synced zone", "/Compta", "/Compta"],
    ["no zone yet: the empty choice", null, ""],
    // A browser would otherwise show the first zone as if it were synced.
    ["a stored zone that is not listed: the empty choice", "/Ancien", ""],
  ])("selects %s", async (_, syncZone, value) => {
    await open({ syncZone });
    expect(select()!.value).toBe(value);
    const first = select()!.options[0];
    expect([first.value, first.text, first.disabled]).toEqual(["", "Choisir un espace…", true]);
  });

  it.each<[string, string | null, string]>([
    ["the stored zone", "/Mon Drive", "/Mon Drive"],
    ["nothing", null, "Aucun espace"],
  ])("shows %s as text when no zone is listed, and no write-rights card", async (_, syncZone, text) => {
    await open({ syncZone }, { zones: [] });
    expect(select()).toBeNull();
    expect(rowOf("Espace synchronisé")!.querySelector(".row-val")!.textContent).toBe(text);
    expect(screen.queryByText("Droits d'écriture")).toBeNull();
  });

  it("without a local folder sends the chosen zone at once and takes the answer as the session; busy meanwhile", async () => {
    const { fake, onSession } = await open({ syncZone: "/Mon Drive", syncRoot: null });
    fireEvent.change(select()!, { target: { value: "/Compta" } });
    await flush();
    expect(fake.callsOf("plugin:dialog|message")).toHaveLength(0);
    expect(fake.pending("set_sync_zone").args).toEqual({ path: "/Compta" });
    expect(select()!.disabled).toBe(true);
    expect(button("Choisir…").disabled).toBe(true);
    await answer(fake, "set_sync_zone", signedIn({ syncZone: "/Compta" }));
    expect(onSession).toHaveBeenCalledWith(signedIn({ syncZone: "/Compta" }));
    expect(select()!.value).toBe("/Compta");
    expect(select()!.disabled).toBe(false);
  });

  it("is named by its visible label and changes nothing while the arrows look through it: Enter commits, Escape and leaving put it back", async () => {
    // Without a local folder a change is sent at once: the case where one arrow switched the zone.
    const { fake, onSession } = await open({ syncZone: "/Mon Drive", syncRoot: null }, {
      zones: [zone("/Mon Drive"), zone("/Compta", false), zone("/Equipe")],
    });
    const list = screen.getByRole("combobox", { name: "Espace synchronisé" }) as HTMLSelectElement;
    // The web view moves a closed list's value inside the key's own handling.
    const arrow = async (key: string, value: string) => {
      fireEvent.keyDown(list, { key });
      fireEvent.change(list, { target: { value } });
      await flush();
    };
    const hint = () => document.querySelector(".zone-pending")?.textContent ?? null;
    await arrow("ArrowDown", "/Compta");
    await arrow("ArrowDown", "/Equipe");
    expect([list.value, hint()]).toEqual(["/Equipe", "Entrée pour synchroniser cet espace, Échap pour garder l'actuel."]);
    expect(document.getElementById(list.getAttribute("aria-describedby")!)!.textContent).toBe(hint());
    fireEvent.keyDown(list, { key: "Escape" });
    await flush();
    expect([list.value, hint(), list.hasAttribute("aria-describedby")]).toEqual(["/Mon Drive", null, false]);

    await arrow("ArrowDown", "/Compta");
    fireEvent.blur(list);
    await flush();
    expect([list.value, hint()]).toEqual(["/Mon Drive", null]);
    // Back to the synced zone: nothing is held.
    await arrow("ArrowDown", "/Compta");
    await arrow("ArrowUp", "/Mon Drive");
    expect(hint()).toBeNull();
    fireEvent.keyDown(list, { key: "Enter" });
    await flush();
    expect(fake.callsOf("set_sync_zone")).toHaveLength(0);
    expect(fake.callsOf("plugin:dialog|message")).toHaveLength(0);
    expect(onSession).not.toHaveBeenCalled();

    await arrow("End", "/Equipe");
    fireEvent.keyDown(list, { key: "Enter" });
    await flush();
    expect(fake.pending("set_sync_zone").args).toEqual({ path: "/Equipe" });
    await answer(fake, "set_sync_zone", signedIn({ syncZone: "/Equipe", syncRoot: null }));
    expect([list.value, hint()]).toEqual(["/Equipe", null]);

    // A pick in the open list (no key under way) is a choice of its own.
    await act(() => new Promise((r) => setTimeout(r, 0)));
    fireEvent.change(list, { target: { value: "/Compta" } });
    await flush();
    expect(fake.callsOf("set_sync_zone").map((c) => c.args)).toEqual([{ path: "/Equipe" }, { path: "/Compta" }]);
  });

  it("with a local folder asks first, naming the zone; Cancel keeps the zone and sends nothing, Ok goes on", async () => {
    const { fake, onSession } = await open({ syncZone: "/Mon Drive" }, { zones: [zone("/Mon Drive"), zone("/Compta", true, { name: "Compta 2025" })] });
    fireEvent.change(select()!, { target: { value: "/Compta" } });
    await flush();
    // The agent shows the box only when the folder holds something, at the moment it is asked.
    expect(fake.pending("plugin:dialog|message").args).toEqual({
      message:
        "Synchroniser le dossier «\u00a0/home/ana/Tolvrane\u00a0» avec l'espace «\u00a0Compta 2025\u00a0»\u00a0? Les fichiers du dossier seront envoyés dans «\u00a0Compta 2025\u00a0», et les fichiers de «\u00a0Compta 2025\u00a0» seront récupérés dans le dossier.",
      title: "Changer d'espace synchronisé",
      kind: "warning",
      buttons: "OkCancel",
      onlyIfSyncRootHoldsFiles: true,
    });
    expect(select()!.disabled).toBe(true);
    await answer(fake, "plugin:dialog|message", "Cancel");
    expect(fake.callsOf("set_sync_zone")).toHaveLength(0);
    expect(onSession).not.toHaveBeenCalled();
    expect(select()!.value).toBe("/Mon Drive");
    expect([select()!.disabled, alertText()]).toEqual([false, ""]);

    fireEvent.change(select()!, { target: { value: "/Compta" } });
    await answer(fake, "plugin:dialog|message", "Ok");
    expect(fake.pending("set_sync_zone").args).toEqual({ path: "/Compta" });
    await answer(fake, "set_sync_zone", signedIn({ syncZone: "/Compta" }));
    expect(select()!.value).toBe("/Compta");
  });

  it("shows a failing confirmation box in the alert and keeps the zone", async () => {
    const { fake } = await open({ syncZone: "/Mon Drive" });
    fireEvent.change(select()!, { target: { value: "/Compta" } });
    await fail(fake, "plugin:dialog|message", "Command plugin:dialog|message not allowed by ACL");
    expect(alertText()).toBe("Command plugin:dialog|message not allowed by ACL");
    expect(fake.callsOf("set_sync_zone")).toHaveLength(0);
    expect(select()!.value).toBe("/Mon Drive");
  });

  it("chooses the folder through the dialog, inside the guard", async () => {
    const { fake, onSession } = await open();
    fireEvent.click(button("Choisir…"));
    await flush();
    expect(fake.pending("plugin:dialog|open").args).toEqual({
      options: { directory: true, multiple: false, title: "Choisir le dossier local synchronisé", defaultPath: "/home/ana/Tolvrane" },
    });
    expect(button("Se déconnecter").disabled).toBe(true);
    await answer(fake, "plugin:dialog|open", "/home/ana/Docs");
    expect(fake.pending("set_sync_root").args).toEqual({ path: "/home/ana/Docs" });
    await answer(fake, "set_sync_root", signedIn({ syncRoot: "/home/ana/Docs" }));
    expect(onSession).toHaveBeenCalledTimes(1);
    expect(rowOf("Dossier local")!.querySelector(".row-val")!.getAttribute("title")).toBe("/home/ana/Docs");
  });

  it("sends the same folder chosen again, so that a paused folder can be taken up again", async () => {
    const { fake } = await open();
    fireEvent.click(button("Choisir…"));
    await answer(fake, "plugin:dialog|open", "/home/ana/Tolvrane");
    expect(fake.pending("set_sync_root").args).toEqual({ path: "/home/ana/Tolvrane" });
  });

  it.each([null, ["/a", "/b"], 7])("a dialog answered %j sends nothing and clears busy", async (reply) => {
    const { fake, onSession } = await open({ syncRoot: null });
    fireEvent.click(button("Choisir…"));
    await flush();
    // No folder yet: no default path.
    expect(fake.pending("plugin:dialog|open").args).toEqual({
      options: { directory: true, multiple: false, title: "Choisir le dossier local synchronisé" },
    });
    await answer(fake, "plugin:dialog|open", reply);
    expect(fake.callsOf("set_sync_root")).toHaveLength(0);
    expect(onSession).not.toHaveBeenCalled();
    expect(alertText()).toBe("");
    expect(button("Choisir…").disabled).toBe(false);
  });

  it("shows an unauthorized failure here instead of signing out", async () => {
    const { fake, onSignedOut } = await open();
    fireEvent.click(button("Ouvrir"));
    expect(fake.callsOf("reveal_sync_root")).toHaveLength(1);
    await fail(fake, "reveal_sync_root", { code: "unauthorized", message: "Identifiants refusés. Le jeton a peut-être été révoqué." });
    expect(alertText()).toBe("Identifiants refusés. Le jeton a peut-être été révoqué.");
    expect(onSignedOut).not.toHaveBeenCalled();
  });

  it("offers Ouvrir only with a local folder", async () => {
    await open({ syncRoot: null });
    expect(rowOf("Dossier local")!.querySelector(".row-val")!.textContent).toBe("Aucun dossier choisi");
    expect(button("Ouvrir").disabled).toBe(true);
  });
});

describe("write rights", () => {
  it.each<[string, Partial<Zone>, string, string, string, boolean | null]>([
    ["writable, forced", { writable: true, forced: true }, "Écriture forcée", "badge badge-primary", "Suivre le serveur", null],
    ["writable", { writable: true, forced: false }, "Écriture", "badge badge-success", "Marquer en lecture seule", false],
    ["read-only, forced", { writable: false, forced: true }, "Lecture seule forcée", "badge badge-primary", "Suivre le serveur", null],
    ["read-only", { writable: false, forced: false }, "Lecture seule", "badge", "Forcer l'écriture", true],
  ])("%s: badge, button and the argument sent", async (_, z, badge, cls, label, writable) => {
    const zones = [zone("/Equipe", true, { ...z, allow: "GET, PUT" })];
    const { fake } = await open({}, { zones });
    const block = document.querySelector<HTMLElement>('.rights-block[data-zone="/Equipe"]')!;
    expect(within(block).getByText(badge).className).toBe(cls);
    expect(block.querySelector(".allow-header")!.textContent).toBe("Allow: GET, PUT");
    fireEvent.click(within(block).getByRole("button", { name: label }));
    // null is sent explicitly, not left out.
    expect(fake.pending("set_zone_writable").args).toStrictEqual({ path: "/Equipe", writable });
    await answer(fake, "set_zone_writable", null);
    expect(fake.callsOf("list_zones")).toHaveLength(2);
    await answer(fake, "list_zones", [zone("/Equipe", true, { forced: true })]);
    expect(within(document.querySelector<HTMLElement>(".rights-block")!).getByText("Écriture forcée")).toBeTruthy();
  });

  it("shows a missing Allow header as such", async () => {
    await open({}, { zones: [zone("/Equipe")] });
    expect(document.querySelector(".allow-header")!.textContent).toBe("Allow: (aucun en-tête renvoyé)");
  });

  it("empties the list without a message when the listing after a change fails", async () => {
    const { fake } = await open();
    fireEvent.click(button("Forcer l'écriture"));
    await answer(fake, "set_zone_writable", null);
    await fail(fake, "list_zones", { code: "network", message: "Réseau indisponible : x" });
    expect(screen.queryByText("Droits d'écriture")).toBeNull();
    expect(alertText()).toBe("");
  });
});

describe("notifications and launch at login", () => {
  it("switches notifications to the opposite of the session's", async () => {
    const { fake } = await open({ notifications: true });
    const row = rowOf("Prévenir sur le bureau")!;
    expect(within(row).getByText("Activé").className).toBe("badge badge-success");
    fireEvent.click(within(row).getByRole("button", { name: "Désactiver" }));
    expect(fake.pending("set_notifications").args).toEqual({ enabled: false });
    await answer(fake, "set_notifications", signedIn({ notifications: false }));
    expect(within(rowOf("Prévenir sur le bureau")!).getByText("Désactivé").className).toBe("badge");
    expect(within(rowOf("Prévenir sur le bureau")!).getByRole("button", { name: "Activer" })).toBeTruthy();
  });

  it("hides launch at login when its query fails", async () => {
    await open({}, { autostart: new Error("x") });
    expect(rowOf("Démarrer avec la session")).toBeUndefined();
  });

  it("toggles launch at login with its own busy flag; a failure keeps the badge", async () => {
    const { fake } = await open({}, { autostart: true });
    const row = () => rowOf("Démarrer avec la session")!;
    fireEvent.click(within(row()).getByRole("button", { name: "Désactiver" }));
    expect(fake.callsOf("plugin:autostart|disable")).toHaveLength(1);
    expect((within(row()).getByRole("button", { name: "Désactiver" }) as HTMLButtonElement).disabled).toBe(true);
    // The page's own busy flag is not set by it.
    expect(button("Se déconnecter").disabled).toBe(false);
    await fail(fake, "plugin:autostart|disable", "refusé");
    expect(within(row()).getByText("Activé")).toBeTruthy();
    expect(alertText()).toBe("");
    fireEvent.click(within(row()).getByRole("button", { name: "Désactiver" }));
    await answer(fake, "plugin:autostart|disable", null);
    expect(within(row()).getByText("Désactivé")).toBeTruthy();
    fireEvent.click(within(row()).getByRole("button", { name: "Activer" }));
    await answer(fake, "plugin:autostart|enable", null);
    expect(within(row()).getByText("Activé")).toBeTruthy();
  });
});

describe("server addresses", () => {
  const inputs = () => [...document.querySelectorAll<HTMLInputElement>(".field .input")];

  it.each<[string, string, string, boolean]>([
    ["unchanged", "https://drive.example.test/dav", "https://app.example.test", false],
    ["blanks around the same addresses", "  https://drive.example.test/dav ", " https://app.example.test", false],
    ["a new WebDAV address", "https://autre.test/dav", "https://app.example.test", true],
    ["a new application address", "https://drive.example.test/dav", "https://app2.test", true],
  ])("Enregistrer with %s: enabled %s", async (_, webdav, app, enabled) => {
    await open();
    fireEvent.change(inputs()[0], { target: { value: webdav } });
    fireEvent.change(inputs()[1], { target: { value: app } });
    expect(button("Enregistrer").disabled).toBe(!enabled);
  });

  it("sends the trimmed addresses; an address ending in / stays savable afterwards", async () => {
    const { fake } = await open();
    fireEvent.change(inputs()[0], { target: { value: " https://x/ " } });
    fireEvent.click(button("Enregistrer"));
    expect(fake.pending("set_hosts").args).toEqual({ webdavUrl: "https://x/", appUrl: "https://app.example.test" });
    expect(button("Enregistrer").disabled).toBe(true);
    await answer(fake, "set_hosts", signedIn({ webdavUrl: "https://x" }));
    expect(inputs()[0].value).toBe(" https://x/ ");
    expect(button("Enregistrer").disabled).toBe(false);
  });
});

describe("updates", () => {
  const updateRow = () => rowOf("Mises à jour")!;
  const channel = (id: number, message: unknown) => act(async () => window.__tolvrane_channel!(id, JSON.stringify(message)));

  it("rounds halves up and shows none without a length", () => {
    expect([downloadPercent(1, 2), downloadPercent(1, 200), downloadPercent(1, 3), downloadPercent(5, 0)]).toEqual([50, 1, 33, null]);
  });

  it("checks: never checked, checking, current; and shows a failure with its message", async () => {
    const { fake } = await open();
    expect(updateRow().querySelector(".row-val .row-val")!.textContent).toBe("Jamais vérifié");
    fireEvent.click(button("Vérifier"));
    expect(updateRow().textContent).toContain(" Vérification…");
    expect(button("Vérifier").disabled).toBe(true);
    await answer(fake, "plugin:updater|check", null);
    expect(within(updateRow()).getByText("À jour").className).toBe("badge badge-success");
    fireEvent.click(button("Vérifier"));
    await fail(fake, "plugin:updater|check", "manifeste illisible");
    const badge = within(updateRow()).getByText("Échec");
    expect([badge.className, badge.title]).toEqual(["badge badge-destructive", "manifeste illisible"]);
    expect(button("Vérifier").disabled).toBe(false);
  });

  async function offered(fake: FakeTransport) {
    fireEvent.click(button("Vérifier"));
    await answer(fake, "plugin:updater|check", { rid: 4, version: "0.3.0", currentVersion: "0.2.0" });
    expect(within(updateRow()).getByText("Version 0.3.0").className).toBe("badge badge-primary");
    fireEvent.click(button(t.install));
    const call = fake.pending("plugin:updater|download_and_install");
    expect(call.args.rid).toBe(4);
    expect(typeof call.args.onEvent).toBe("number");
    return call.args.onEvent as number;
  }

  it("installs with progress, then restarts once", async () => {
    const { fake } = await open();
    const id = await offered(fake);
    expect(updateRow().textContent).toContain("Téléchargement…");
    expect(screen.queryByRole("button", { name: t.install })).toBeNull();
    await channel(id, { event: "Started", data: { contentLength: 1000 } });
    await channel(id, { event: "Progress", data: { chunkLength: 250 } });
    await channel(id, { event: "Progress", data: { chunkLength: 250 } });
    expect(updateRow().textContent).toContain("50 %");
    await channel(id, { event: "Finished", data: null });
    expect(within(updateRow()).getByText("Installée — redémarrage")).toBeTruthy();
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(0);
    await answer(fake, "plugin:updater|download_and_install", null);
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  it("shows Téléchargement… until Finished when the length is unknown", async () => {
    const { fake } = await open();
    const id = await offered(fake);
    await channel(id, { event: "Started", data: { contentLength: null } });
    await channel(id, { event: "Progress", data: { chunkLength: 4096 } });
    expect(updateRow().textContent).toContain("Téléchargement…");
    expect(updateRow().textContent).not.toContain("%");
  });

  it("shows a failed install as Échec and lets the user check again", async () => {
    const { fake } = await open();
    const id = await offered(fake);
    await channel(id, { event: "Started", data: {} });
    await fail(fake, "plugin:updater|download_and_install", "signature refusée");
    expect(within(updateRow()).getByText("Échec").title).toBe("signature refusée");
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(0);
    expect(button("Vérifier").disabled).toBe(false);
  });
});

describe("page head", () => {
  it("returns to the drive with its link", async () => {
    const { onBack } = await open();
    fireEvent.click(button("/ retour au drive"));
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(rowOf("Version")!.querySelector(".row-val")!.textContent).toBe("0.2.0");
  });
});

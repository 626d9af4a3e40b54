import { describe, expect, it } from "vitest";
import { backend, errorText, isAppError, openUrl, syncEvents } from "./bridge";
import { installFakeTransport } from "./testing/session";

describe("errorText and isAppError", () => {
  class Odd {
    toString() {
      return "objet bizarre";
    }
  }
  it.each<[string, unknown, boolean, string]>([
    ["a command's own failure", { code: "not_found", message: "Introuvable." }, true, "Introuvable."],
    ["a code of another type", { code: 7, message: "Sept." }, true, "Sept."],
    ["the channel's plain-text refusal", "Command plugin:dialog|save not allowed by ACL", false, "Command plugin:dialog|save not allowed by ACL"],
    ["an exception", new Error("échec interne"), false, "échec interne"],
    ["a message that is not a text", { code: "x", message: 42 }, false, "[object Object]"],
    ["no code", { message: "seul" }, false, "[object Object]"],
    ["null", null, false, "null"],
    ["undefined", undefined, false, "undefined"],
    ["a number", 404, false, "404"],
    ["an object with its own text form", new Odd(), false, "objet bizarre"],
  ])("%s", (_, value, isError, text) => {
    expect(isAppError(value)).toBe(isError);
    expect(errorText(value)).toBe(text);
  });
});

describe("backend and events through the transport", () => {
  it("invokes each command by its name with its argument keys, untouched", async () => {
    const fake = installFakeTransport();
    const ops: Array<[() => Promise<unknown>, string, Record<string, unknown>]> = [
      [() => backend.getSession(), "get_session", {}],
      [() => backend.connectWithToken("  a@b.fr ", " jeton "), "connect_with_token", { username: "  a@b.fr ", token: " jeton " }],
      [() => backend.connectWithBrowser(), "connect_with_browser", {}],
      [() => backend.disconnect(), "disconnect", {}],
      [() => backend.listDir("/Projets"), "list_dir", { path: "/Projets" }],
      [() => backend.listZones(), "list_zones", {}],
      [() => backend.createFolder("/P/n"), "create_folder", { path: "/P/n" }],
      [() => backend.uploadFile("/P", "/home/a/f.txt"), "upload_file", { folder: "/P", localPath: "/home/a/f.txt" }],
      [() => backend.deleteEntry("/P/f"), "delete_entry", { path: "/P/f" }],
      [() => backend.renameEntry("/P/a", "/P/b"), "rename_entry", { from: "/P/a", to: "/P/b" }],
      [() => backend.downloadFile("/P/f"), "download_file", { path: "/P/f" }],
      [() => backend.openFile("/P/f"), "open_file", { path: "/P/f" }],
      [() => backend.setSyncRoot("/home/a/Drive"), "set_sync_root", { path: "/home/a/Drive" }],
      [() => backend.setSyncZone("/P"), "set_sync_zone", { path: "/P" }],
      [() => backend.setZoneWritable("/P", null), "set_zone_writable", { path: "/P", writable: null }],
      [() => backend.setNotifications(false), "set_notifications", { enabled: false }],
      [() => backend.setHosts("https://d", "https://a"), "set_hosts", { webdavUrl: "https://d", appUrl: "https://a" }],
      [() => backend.revealSyncRoot(), "reveal_sync_root", {}],
      [() => backend.syncNow(), "sync_now", {}],
      [() => backend.getSyncStatus(), "get_sync_status", {}],
    ];
    for (const [op, cmd, args] of ops) {
      const answered = op();
      const call = fake.calls.at(-1)!;
      expect([call.cmd, call.args]).toEqual([cmd, args]);
      call.resolve({ ok: cmd });
      await expect(answered).resolves.toEqual({ ok: cmd });
    }
    expect(fake.calls).toHaveLength(20);
  });

  it("hands a command's failure to the caller unchanged", async () => {
    const fake = installFakeTransport();
    const answered = backend.listDir("/");
    fake.reject("list_dir", { code: "unauthorized", message: "Identifiants refusés." });
    await expect(answered).rejects.toEqual({ code: "unauthorized", message: "Identifiants refusés." });
  });

  it("subscribes each sync event by its name and passes the payload alone", async () => {
    const fake = installFakeTransport();
    const seen: unknown[] = [];
    const ends = await Promise.all([
      syncEvents.onSyncStatus((p) => seen.push(["status", p])),
      syncEvents.onSyncActivity((p) => seen.push(["activity", p])),
      syncEvents.onSyncProgress((p) => seen.push(["progress", p])),
    ]);
    expect(fake.live().map((s) => s.event)).toEqual(["sync:status", "sync:activity", "sync:progress"]);
    fake.emit("sync:activity", { kind: "uploaded" });
    expect(seen).toEqual([["activity", { kind: "uploaded" }]]);
    ends.forEach((end) => end());
    expect(fake.live()).toEqual([]);
  });

  it("opens an address through the opener without naming an application, and swallows its failure", async () => {
    const fake = installFakeTransport();
    openUrl("https://app.example.test/app");
    const call = fake.pending("plugin:opener|open_url");
    expect(call.args).toEqual({ url: "https://app.example.test/app" });
    call.reject("Command plugin:opener|open_url not allowed by ACL");
    // Nothing is left unhandled: the test run fails on an unhandled rejection.
    await Promise.resolve();
  });
});

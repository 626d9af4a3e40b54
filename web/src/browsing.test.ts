import { describe, expect, it } from "vitest";
import type { SyncStatus, Zone } from "./bridge";
import {
  autoZone,
  childPath,
  entriesCountText,
  filterEntries,
  localCopyPath,
  meterPercent,
  nameProblem,
  parentPath,
  statusDotClass,
  statusText,
  zoneOf,
} from "./browsing";
import { format_when } from "./format";
import { entry, zone } from "./testing/drive";
import { session } from "./testing/session";

describe("zoneOf", () => {
  const zones = [zone("/Mon Drive"), zone("/Mon Drive 2"), zone("/Compta")];
  it.each([
    ["/Mon Drive", "/Mon Drive"],
    ["/Mon Drive/a/b", "/Mon Drive"],
    // A zone whose name begins with another's is not inside it.
    ["/Mon Drive 2", "/Mon Drive 2"],
    ["/Mon Drive 2/x", "/Mon Drive 2"],
    ["/Compta2", undefined],
    ["/", undefined],
  ])("%s belongs to %s", (path, expected) => {
    expect(zoneOf(zones, path)?.path).toBe(expected);
  });

  it("finds nothing while the zones are not loaded", () => {
    expect(zoneOf(null, "/Mon Drive")).toBeUndefined();
  });
});

describe("parentPath", () => {
  it.each([
    ["/Zone/a/b", "/Zone/a"],
    ["/Zone/a", "/Zone"],
    ["/Zone", "/"],
    ["Zone", "/"],
  ])("%s → %s", (path, parent) => expect(parentPath(path)).toBe(parent));
});

describe("count line", () => {
  const f = (n: number) => Array.from({ length: n }, (_, i) => entry(`/Z/d${i}`, true));
  const g = (n: number) => Array.from({ length: n }, (_, i) => entry(`/Z/f${i}.txt`));
  it.each([
    [0, 0, "Vide"],
    [1, 0, "1 dossier"],
    [0, 1, "1 fichier"],
    [2, 1, "2 dossiers · 1 fichier"],
    [1, 3, "1 dossier · 3 fichiers"],
  ])("%d folders and %d files: %s", (folders, files, text) => {
    expect(entriesCountText([...f(folders), ...g(files)])).toBe(text);
  });
});

describe("status line", () => {
  const now = Math.floor(Date.now() / 1000);
  const st = (phase: SyncStatus["phase"], message: string | null, lastSync: number | null): SyncStatus => ({
    phase,
    message,
    lastSync,
  });
  it.each<[string, SyncStatus, string]>([
    ["disabled", st("disabled", "ignored", null), "Aucun dossier local"],
    ["syncing", st("syncing", "ignored", null), "Synchronisation…"],
    ["error with a message", st("error", "Réseau indisponible : x", null), "Réseau indisponible : x"],
    ["error without", st("error", null, null), "Échec de la synchronisation"],
    ["idle, nothing known", st("idle", null, null), "En attente"],
    ["idle with a message only", st("idle", "3 fichiers", null), "3 fichiers"],
    ["idle, a time before 1990 counts as none", st("idle", null, 100), "En attente"],
    ["idle with a recent time", st("idle", null, now - 120), `À jour · ${format_when(now - 120)}`],
    ["idle with a message and a time", st("idle", "2 envoyés", now - 120), `2 envoyés · ${format_when(now - 120)}`],
  ])("%s", (_, status, text) => {
    expect(statusText(status)).toBe(text);
  });

  it.each([
    ["idle", ""],
    ["syncing", "busy"],
    ["error", "error"],
    ["disabled", "off"],
  ] as const)("the dot of %s gets %j", (phase, cls) => expect(statusDotClass(phase)).toBe(cls));
});

describe("filter", () => {
  const entries = [
    entry("/Z/ÉTÉ 2024", true),
    entry("/Z/Été.pdf"),
    entry("/Z/ete.txt"),
    entry("/Z/Notes"),
    entry("/Z/Rapport ÇA.docx"),
  ];
  const names = (text: string, kind: "all" | "folders" | "files" = "all") =>
    filterEntries(entries, text, kind).map((e) => e.name);

  it("matches accented capitals with the same letters in lower case, in the listing's order", () => {
    expect(names("été")).toEqual(["ÉTÉ 2024", "Été.pdf"]);
    expect(names("  ça ")).toEqual(["Rapport ÇA.docx"]);
  });

  it("shows everything for a filter of blanks", () => {
    expect(names("   ")).toHaveLength(entries.length);
  });

  it("keeps only the kind asked for", () => {
    expect(names("", "folders")).toEqual(["ÉTÉ 2024"]);
    expect(names("été", "files")).toEqual(["Été.pdf"]);
  });
});

describe("automatic zone choice", () => {
  const signedIn = session({ connected: true, username: "ana@example.org" });
  it.each<[string, Zone[], string | null, string | undefined]>([
    ["/Mon Drive is preferred", [zone("/Equipe"), zone("/Mon Drive", false)], null, "/Mon Drive"],
    ["else the first writable zone", [zone("/Lecture", false), zone("/Equipe"), zone("/Autre")], null, "/Equipe"],
    ["none writable: nothing", [zone("/A", false), zone("/B", false)], null, undefined],
    ["no zones: nothing", [], null, undefined],
    ["already set: nothing", [zone("/Mon Drive")], "/Ailleurs", undefined],
    ["/Mon Drive 2 is not /Mon Drive", [zone("/Mon Drive 2", false)], null, undefined],
  ])("%s", (_, zones, syncZone, chosen) => {
    expect(autoZone({ ...signedIn, syncZone }, zones)?.path).toBe(chosen);
  });
});

describe("meter", () => {
  it.each([
    [5, 10, 50],
    [1, 4, 25],
    [2, 3, (2 / 3) * 100],
    [3, 0, 0],
    [3, null, 0],
  ])("%d of %s: %d %% (unrounded)", (done, total, percent) => expect(meterPercent(done, total)).toBeCloseTo(percent, 10));
});

describe("localCopyPath", () => {
  const s = (syncRoot: string | null, syncZone: string | null) => session({ connected: true, syncRoot, syncZone });
  it.each<[string, string | null, string | null, string, string | undefined]>([
    ["a file of the synced zone", "/home/ana/Drive", "/Docs", "/Docs/a/b.txt", "/home/ana/Drive/a/b.txt"],
    ["a folder root with backslashes", "C:\\Users\\ana\\Drive", "/Docs", "/Docs/a/b.txt", "C:\\Users\\ana\\Drive\\a\\b.txt"],
    ["another zone", "/home/ana/Drive", "/Docs", "/Compta/a.txt", undefined],
    ["a zone that begins like the synced one", "/home/ana/Drive", "/Docs", "/Docs2/a.txt", undefined],
    ["the synced zone's own folder", "/home/ana/Drive", "/Docs", "/Docs", undefined],
    ["no local folder", null, "/Docs", "/Docs/a.txt", undefined],
    ["no synced zone", "/home/ana/Drive", null, "/Docs/a.txt", undefined],
  ])("%s", (_, root, zoneName, path, expected) => {
    expect(localCopyPath(s(root, zoneName), { path })).toBe(expected);
  });
});

describe("names for the name dialog", () => {
  it.each([
    ["rapport.pdf", undefined],
    ["  rapport  ", undefined],
    ["..rapport", undefined],
    ["", "empty"],
    ["   ", "empty"],
    [".", "invalid"],
    [" .. ", "invalid"],
    ["../x", "invalid"],
    ["a/b", "invalid"],
    ["a\\b", "invalid"],
  ])("%j: %s", (name, problem) => expect(nameProblem(name)).toBe(problem));

  it.each([
    ["/Zone", "x", "/Zone/x"],
    ["/Zone/", "x", "/Zone/x"],
  ])("a new entry in %s named %s is %s", (folder, name, path) => expect(childPath(folder, name)).toBe(path));
});

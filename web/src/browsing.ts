/*
 * The drive browser's pure rules: which zone a path belongs to, the folder filter, the count and
 * status lines, the automatic zone choice, where an entry's local copy lies, and which names the
 * name dialog accepts. The components only call these.
 */

import type { LeftOutItem, RemoteEntry, SessionInfo, SyncPhase, SyncStatus, Zone } from "./bridge";
import { format_when } from "./format";
import { countText, status as statusTexts } from "./texts";

export type FilterKind = "all" | "folders" | "files";

/** The first zone whose path is `path` or a folder above it; "/Mon Drive 2" is not in "/Mon Drive". */
export function zoneOf(zones: Zone[] | null, path: string): Zone | undefined {
  if (!zones) return undefined;
  return zones.find((z) => path === z.path || path.startsWith(z.path + "/"));
}

/** The folder above `path`: "/" for a top-level path or a path without "/". */
export function parentPath(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

/** The last non-empty piece of a path ("" for "/"). */
export function lastPiece(path: string): string {
  const pieces = path.split("/").filter((p) => p !== "");
  return pieces.length ? pieces[pieces.length - 1] : "";
}

/** The entries that the folder view shows for a filter text and kind, in the listing's order. */
export function filterEntries(entries: RemoteEntry[], text: string, kind: FilterKind): RemoteEntry[] {
  const needle = text.trim().toLocaleLowerCase("fr");
  return entries.filter((e) => {
    if (kind === "folders" && !e.isDir) return false;
    if (kind === "files" && e.isDir) return false;
    return needle === "" || e.name.toLocaleLowerCase("fr").includes(needle);
  });
}

/** The count line of the shown entries. */
export function entriesCountText(entries: RemoteEntry[]): string {
  let folders = 0;
  for (const e of entries) if (e.isDir) folders++;
  return countText(folders, entries.length - folders);
}

/** The one-line text of a sync status (sidebar foot, activity page). */
export function statusText(s: SyncStatus): string {
  switch (s.phase) {
    case "disabled":
      return statusTexts.disabled;
    case "syncing":
      return statusTexts.syncing;
    case "error":
      return s.message ?? statusTexts.failed;
    case "idle": {
      const when = format_when(s.lastSync);
      if (when !== "") return `${s.message ?? statusTexts.upToDate}${statusTexts.joiner}${when}`;
      return s.message ?? statusTexts.waiting;
    }
    default:
      return String(s.message ?? "");
  }
}

/** The modifier class of the status dot ("" keeps the plain green dot). */
export function statusDotClass(phase: SyncPhase): string {
  switch (phase) {
    case "syncing":
      return "busy";
    case "error":
      return "error";
    case "disabled":
      return "off";
    default:
      return "";
  }
}

/**
 * The items the last successful pass left out, as the status carries them: [] when it carries
 * none, and only the well-formed ones otherwise (the page never fails on what the agent sends);
 * a folder's count of local files is kept only when it is a whole number above 0.
 */
export function leftOutOf(s: SyncStatus): LeftOutItem[] {
  const list: unknown = s.leftOut;
  if (!Array.isArray(list)) return [];
  return list
    .filter(
      (i): i is LeftOutItem =>
        typeof i === "object" &&
        i !== null &&
        typeof i.path === "string" &&
        typeof i.name === "string" &&
        typeof i.reason === "string",
    )
    .map(({ path, name, reason, localFiles }) =>
      Number.isSafeInteger(localFiles) && (localFiles as number) > 0
        ? { path, name, reason, localFiles }
        : { path, name, reason },
    );
}

/**
 * The look of a status: its phase's dot class, except that a pass which left items out is not
 * shown with the green of a folder that is up to date ("warn").
 */
export function statusLook(s: SyncStatus): string {
  if (s.phase === "idle" && leftOutOf(s).length > 0) return "warn";
  return statusDotClass(s.phase);
}

/** The zone to choose when none is synced yet: "/Mon Drive", else the first writable one. */
export function autoZone(session: SessionInfo, zones: Zone[]): Zone | undefined {
  if (session.syncZone !== null || zones.length === 0) return undefined;
  return zones.find((z) => z.path === "/Mon Drive") ?? zones.find((z) => z.writable);
}

/** Width of the transfer meter's fill, in percent (0 without a known total). */
export function meterPercent(done: number, total: number | null): number {
  return total ? (done / total) * 100 : 0;
}

/**
 * Where an entry of the synced zone lies on this computer, worked out from the settings alone;
 * undefined outside the synced zone (and for the zone's own folder).
 */
export function localCopyPath(session: SessionInfo, entry: { path: string }): string | undefined {
  const root = session.syncRoot;
  const zone = session.syncZone;
  if (!root || !zone) return undefined;
  if (!entry.path.startsWith(zone + "/")) return undefined;
  const pieces = entry.path.slice(zone.length + 1).split("/");
  const sep = root.includes("\\") ? "\\" : "/";
  return [root, ...pieces].join(sep);
}

/**
 * Why a name cannot be given to an entry, or undefined when it can: it must not be empty once
 * trimmed, "." or "..", nor hold a "/" or a "\" (the command would then address another folder).
 */
export function nameProblem(name: string): "empty" | "invalid" | undefined {
  const t = name.trim();
  if (t === "") return "empty";
  if (t === "." || t === ".." || t.includes("/") || t.includes("\\")) return "invalid";
  return undefined;
}

/** The remote path of a new entry `name` inside `folder`. */
export function childPath(folder: string, name: string): string {
  const base = folder.endsWith("/") ? folder.slice(0, -1) : folder;
  return `${base}/${name}`;
}

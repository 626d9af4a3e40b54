/* Fixtures of the drive browser's tests: zones, entries and a signed-in session. */

import type { RemoteEntry, SessionInfo, Zone } from "../bridge";
import { session } from "./session";

export function zone(path: string, writable = true, extra: Partial<Zone> = {}): Zone {
  return { path, name: path.slice(1), writable, serverWritable: writable, forced: false, allow: null, ...extra };
}

export function entry(path: string, isDir = false, extra: Partial<RemoteEntry> = {}): RemoteEntry {
  return {
    path,
    name: path.slice(path.lastIndexOf("/") + 1),
    isDir,
    size: isDir ? null : 10,
    lastModified: null,
    ...extra,
  };
}

export function signedIn(overrides: Partial<SessionInfo> = {}): SessionInfo {
  return session({
    connected: true,
    username: "ana.lima@example.org",
    org: "Atelier Nord",
    syncRoot: "/home/ana/Tolvrane",
    syncZone: "/Mon Drive",
    ...overrides,
  });
}

/**
 * jsdom lays nothing out: gives elements of the named classes a client height, so that the
 * virtualised table sees a window's worth of rows. Answers the function that takes it back.
 */
export function fakeHeights(heights: Record<string, number>): () => void {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get() {
      for (const [cls, h] of Object.entries(heights)) if ((this as HTMLElement).classList.contains(cls)) return h;
      return 0;
    },
  });
  // Back to the one inherited from Element.
  return () => void delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
}

/*
 * The page's bridge to native code: the one module that screens talk through.
 *
 * Everything goes through a `Transport`, which invokes a command by name and subscribes to an
 * event. The page runs on the real one (channel.ts, over WebKit's script message handler);
 * component tests install a recording fake (testing/fakeTransport.ts) with `setTransport`.
 * Screens never import channel.ts themselves.
 */

import { channelTransport } from "./channel";

export type UnlistenFn = () => void;

export interface Transport {
  /** Invokes a command; rejects with its error value (a text or {code, message}). */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown>): Promise<T>;
  /** Subscribes to an event; answers with the function that ends the subscription. */
  listen<T = unknown>(event: string, fn: (payload: T) => void): Promise<UnlistenFn>;
}

let transport: Transport = channelTransport;

/** Puts `next` in place of the current transport and answers the one it replaced. */
export function setTransport(next: Transport): Transport {
  const previous = transport;
  transport = next;
  return previous;
}

// ---- what the commands and events carry ------------------------------------------------------

export type SessionInfo = {
  connected: boolean;
  username: string | null;
  org: string | null;
  webdavUrl: string;
  appUrl: string;
  deviceName: string;
  syncRoot: string | null;
  syncZone: string | null;
  notifications: boolean;
};

export type SyncPhase = "disabled" | "idle" | "syncing" | "error";
export type SyncStatus = { phase: SyncPhase; message: string | null; lastSync: number | null };

export type ActivityKind = "downloaded" | "uploaded" | "moved" | "folder" | "removed" | "pushed" | "conflict";
export type Activity = { kind: ActivityKind; name: string; path: string; at: number };

export type TransferProgress = { name: string; direction: "down" | "up"; done: number; total: number | null };

export type RemoteEntry = {
  path: string;
  name: string;
  isDir: boolean;
  size: number | null;
  lastModified: number | null;
};

export type Zone = {
  path: string;
  name: string;
  writable: boolean;
  serverWritable: boolean;
  forced: boolean;
  allow: string | null;
};

/** A command's own failure as the page receives it. */
export type AppError = { code: string; message: string };

// ---- reading command errors ------------------------------------------------------------------

/** True for {code, message} with a text message, whatever the code's type. */
export function isAppError(value: unknown): value is AppError {
  return (
    typeof value === "object" &&
    value !== null &&
    "code" in value &&
    "message" in value &&
    typeof (value as { message: unknown }).message === "string"
  );
}

/** The text that the page shows for a failure: the command's message, an exception's, or the value as text. */
export function errorText(value: unknown): string {
  if (isAppError(value)) return value.message;
  if (value instanceof Error) return value.message;
  return String(value);
}

/** True when `value` is a command error with the given code. */
export function hasCode(value: unknown, code: string): boolean {
  return isAppError(value) && value.code === code;
}

// ---- commands --------------------------------------------------------------------------------

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport.invoke<T>(cmd, args);
}

export const backend = {
  getSession: () => call<SessionInfo>("get_session"),
  connectWithToken: (username: string, token: string) =>
    call<SessionInfo>("connect_with_token", { username, token }),
  connectWithBrowser: () => call<SessionInfo>("connect_with_browser"),
  disconnect: () => call<SessionInfo>("disconnect"),
  listDir: (path: string) => call<RemoteEntry[]>("list_dir", { path }),
  listZones: () => call<Zone[]>("list_zones"),
  createFolder: (path: string) => call<null>("create_folder", { path }),
  uploadFile: (folder: string, localPath: string) => call<string>("upload_file", { folder, localPath }),
  deleteEntry: (path: string) => call<null>("delete_entry", { path }),
  renameEntry: (from: string, to: string) => call<null>("rename_entry", { from, to }),
  downloadFile: (path: string) => call<string>("download_file", { path }),
  openFile: (path: string) => call<null>("open_file", { path }),
  setSyncRoot: (path: string) => call<SessionInfo>("set_sync_root", { path }),
  setSyncZone: (path: string) => call<SessionInfo>("set_sync_zone", { path }),
  setZoneWritable: (path: string, writable: boolean | null) =>
    call<null>("set_zone_writable", { path, writable }),
  setNotifications: (enabled: boolean) => call<SessionInfo>("set_notifications", { enabled }),
  setHosts: (webdavUrl: string, appUrl: string) => call<SessionInfo>("set_hosts", { webdavUrl, appUrl }),
  revealSyncRoot: () => call<null>("reveal_sync_root"),
  syncNow: () => call<null>("sync_now"),
  getSyncStatus: () => call<SyncStatus>("get_sync_status"),
};

// ---- events ----------------------------------------------------------------------------------

export const syncEvents = {
  onSyncStatus: (fn: (s: SyncStatus) => void) => transport.listen<SyncStatus>("sync:status", fn),
  onSyncActivity: (fn: (a: Activity) => void) => transport.listen<Activity>("sync:activity", fn),
  onSyncProgress: (fn: (p: TransferProgress) => void) => transport.listen<TransferProgress>("sync:progress", fn),
};

// ---- plugin commands -------------------------------------------------------------------------

/** Invokes a plugin command under its key "plugin:<plugin>|<command>". */
export function invokePlugin<T = unknown>(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return call<T>(`plugin:${plugin}|${command}`, args);
}

/** Opens an address in the default browser. Nobody waits for it, and a failure is not shown. */
export function openUrl(url: string): void {
  invokePlugin("opener", "open_url", { url }).catch(() => {});
}

// Further plugin operations of the screens (dialogs, launch at login, updates, version) go
// below, one named function each, built on invokePlugin.

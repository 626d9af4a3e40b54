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
/**
 * An item that the last successful pass left out, and why (a French text); a folder left out
 * whole also says how many of its files are on this computer only (absent when none).
 */
export type LeftOutItem = { path: string; name: string; reason: string; localFiles?: number };
export type SyncStatus = {
  phase: SyncPhase;
  message: string | null;
  lastSync: number | null;
  /** Always sent by the agent; read through `leftOutOf`, which also copes with its absence. */
  leftOut?: LeftOutItem[];
};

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

/** Where an entry of the synced zone lies on this computer, when something of its kind is there. */
export type LocalCopy = { path: string; isDir: boolean };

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

/** How the agent reads an argument: a text, a yes/no, or a yes/no that may be null. */
export type ArgKind = "string" | "boolean" | "boolean|null";
type ArgType<K extends ArgKind> = K extends "string" ? string : K extends "boolean" ? boolean : boolean | null;

/**
 * The agent's commands and the arguments each reads, by name and kind. The agent's own table
 * (its dispatcher and the commands' readers) must list the same: a test compares them, so a
 * command renamed or changed on one side only fails the tests.
 */
export const commandArgs = {
  get_session: {},
  connect_with_token: { username: "string", token: "string" },
  connect_with_browser: {},
  disconnect: {},
  list_zones: {},
  list_dir: { path: "string" },
  create_folder: { path: "string" },
  upload_file: { folder: "string", localPath: "string" },
  download_file: { path: "string" },
  open_file: { path: "string" },
  local_copy: { path: "string" },
  rename_entry: { from: "string", to: "string" },
  delete_entry: { path: "string" },
  set_sync_root: { path: "string" },
  set_sync_zone: { path: "string" },
  set_zone_writable: { path: "string", writable: "boolean|null" },
  set_notifications: { enabled: "boolean" },
  set_hosts: { webdavUrl: "string", appUrl: "string" },
  reveal_sync_root: {},
  sync_now: {},
  get_sync_status: {},
} as const satisfies Record<string, Record<string, ArgKind>>;

export type CommandName = keyof typeof commandArgs;
type CommandArgsOf<C extends CommandName> = {
  -readonly [K in keyof (typeof commandArgs)[C]]: (typeof commandArgs)[C][K] extends ArgKind
    ? ArgType<(typeof commandArgs)[C][K]>
    : never;
};

/** What each command answers. */
type CommandResults = {
  get_session: SessionInfo;
  connect_with_token: SessionInfo;
  connect_with_browser: SessionInfo;
  disconnect: SessionInfo;
  list_zones: Zone[];
  list_dir: RemoteEntry[];
  create_folder: null;
  upload_file: string;
  download_file: string;
  open_file: null;
  local_copy: LocalCopy | null;
  rename_entry: null;
  delete_entry: null;
  set_sync_root: SessionInfo;
  set_sync_zone: SessionInfo;
  set_zone_writable: null;
  set_notifications: SessionInfo;
  set_hosts: SessionInfo;
  reveal_sync_root: null;
  sync_now: null;
  get_sync_status: SyncStatus;
};

function call<C extends CommandName>(cmd: C, args: CommandArgsOf<C>): Promise<CommandResults[C]> {
  return transport.invoke<CommandResults[C]>(cmd, args);
}

export const backend = {
  getSession: () => call("get_session", {}),
  connectWithToken: (username: string, token: string) => call("connect_with_token", { username, token }),
  connectWithBrowser: () => call("connect_with_browser", {}),
  disconnect: () => call("disconnect", {}),
  listDir: (path: string) => call("list_dir", { path }),
  listZones: () => call("list_zones", {}),
  createFolder: (path: string) => call("create_folder", { path }),
  uploadFile: (folder: string, localPath: string) => call("upload_file", { folder, localPath }),
  deleteEntry: (path: string) => call("delete_entry", { path }),
  renameEntry: (from: string, to: string) => call("rename_entry", { from, to }),
  downloadFile: (path: string) => call("download_file", { path }),
  openFile: (path: string) => call("open_file", { path }),
  localCopy: (path: string) => call("local_copy", { path }),
  setSyncRoot: (path: string) => call("set_sync_root", { path }),
  setSyncZone: (path: string) => call("set_sync_zone", { path }),
  setZoneWritable: (path: string, writable: boolean | null) => call("set_zone_writable", { path, writable }),
  setNotifications: (enabled: boolean) => call("set_notifications", { enabled }),
  setHosts: (webdavUrl: string, appUrl: string) => call("set_hosts", { webdavUrl, appUrl }),
  revealSyncRoot: () => call("reveal_sync_root", {}),
  syncNow: () => call("sync_now", {}),
  getSyncStatus: () => call("get_sync_status", {}),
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
  return transport.invoke<T>(`plugin:${plugin}|${command}`, args);
}

/** Opens an address in the default browser. Nobody waits for it, and a failure is not shown. */
export function openUrl(url: string): void {
  invokePlugin("opener", "open_url", { url }).catch(() => {});
}

// Further plugin operations of the screens (dialogs, launch at login, updates, version) go
// below, one named function each, built on invokePlugin.

/** Asks a yes/no question in a native warning dialog; true for "Ok". */
export async function confirmAction(message: string, title: string): Promise<boolean> {
  const answer = await invokePlugin("dialog", "message", { message, title, kind: "warning", buttons: "OkCancel" });
  return answer === "Ok";
}

/**
 * Asks before the synced zone changes, in the same warning box, but only when the local folder
 * holds something that would be sent: the agent looks at the folder when the call arrives and
 * answers "Ok" without showing anything when it is empty or not set. True for "Ok".
 */
export async function confirmZoneChange(message: string, title: string): Promise<boolean> {
  const answer = await invokePlugin("dialog", "message", {
    message,
    title,
    kind: "warning",
    buttons: "OkCancel",
    onlyIfSyncRootHoldsFiles: true,
  });
  return answer === "Ok";
}

/** Lets the user pick files to send; the empty list when the dialog was cancelled. */
export async function chooseFiles(title: string): Promise<string[]> {
  const answer = await invokePlugin("dialog", "open", { options: { multiple: true, title } });
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === "string");
  return [];
}

/** Lets the user pick one folder; undefined when the dialog was cancelled. */
export async function chooseFolder(title: string, defaultPath: string | null): Promise<string | undefined> {
  const options: Record<string, unknown> = { directory: true, multiple: false, title };
  if (defaultPath !== null) options.defaultPath = defaultPath;
  const answer = await invokePlugin("dialog", "open", { options });
  return typeof answer === "string" ? answer : undefined;
}

export const appVersion = () => invokePlugin<string>("app", "version");

export const autostart = {
  isEnabled: () => invokePlugin<boolean>("autostart", "is_enabled"),
  enable: () => invokePlugin<null>("autostart", "enable"),
  disable: () => invokePlugin<null>("autostart", "disable"),
};

/** What "plugin:updater|check" answers when an update is offered (null when there is none). */
export type Update = { rid: number; version: string; currentVersion?: string; date?: string | null; body?: string | null };

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export const updater = {
  check: () => invokePlugin<Update | null>("updater", "check"),
  downloadAndInstall: async (rid: number, onEvent: (e: DownloadEvent) => void) => {
    // Left open on success: the reply may overtake the last progress message ("Finished").
    const channel = openChannel(onEvent);
    try {
      return await invokePlugin<null>("updater", "download_and_install", { rid, onEvent: channel.id });
    } catch (e) {
      channel.close();
      throw e;
    }
  },
  restart: () => invokePlugin<null>("process", "restart"),
};

// ---- channels: a stream of messages from native code to one pending call ---------------------

declare global {
  interface Window {
    __tolvrane_channel?: (id: number, messageJson: string) => void;
  }
}

const channels = new Map<number, (message: unknown) => void>();
let nextChannel = 1;

/**
 * Opens a channel for one call: native code delivers each message with
 * `window.__tolvrane_channel(id, json)`; the call's argument carries the id.
 */
export function openChannel<T>(fn: (message: T) => void): { id: number; close: () => void } {
  const id = nextChannel++;
  channels.set(id, fn as (message: unknown) => void);
  return { id, close: () => void channels.delete(id) };
}

function deliver(id: number, messageJson: string): void {
  const fn = channels.get(id);
  if (!fn) return;
  let message: unknown;
  try {
    message = JSON.parse(messageJson);
  } catch {
    console.warn(`canal ${id} : message illisible`);
    return;
  }
  fn(message);
}

if (typeof window !== "undefined") window.__tolvrane_channel = deliver;

/*
 * The page's channel to native code.
 *
 * Message format (the native side, src/app/channel.cpp, follows the same text; see src/assets/README.md):
 *
 *  - A command call is one JSON string
 *        {"id": <integer>, "cmd": "<name>", "args": {...}}
 *    posted with `window.webkit.messageHandlers.tolvrane.postMessage(text)`; the handler is
 *    registered with reply, so postMessage answers with a promise. `id` counts up from 1 per page
 *    load (for logs); `cmd` is one of the program's commands ("get_session") or a plugin command
 *    ("plugin:opener|open_url"); `args` is always an object ({} when the command takes none).
 *  - The reply is one JSON string:
 *        {"ok": true, "value": <the command's JSON result>}
 *        {"ok": false, "error": <plain text, or {"code": ..., "message": ...}>}
 *    A plain-text error is the channel's own refusal (unknown command, missing or mistyped
 *    argument, a plugin command not allowed); an object is the command's own failure.
 *  - Events: native code calls `window.__tolvrane_dispatch(eventName, payloadJson)` with the
 *    event's name ("sync:status") and its payload as a JSON string. Subscriptions are kept on
 *    the page, and native code sends an event only while the page listens to it: the first
 *    subscription to a name calls "plugin:event|listen" {event} (answered with an id), the end
 *    of the last one "plugin:event|unlisten" {event, eventId}.
 */

import type { Transport } from "./bridge";

export type CommandArgs = Record<string, unknown>;
export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => void;

type MessageHandler = { postMessage(message: string): Promise<unknown> | unknown };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __tolvrane_dispatch?: (event: string, payloadJson: string) => void;
  }
}

/** Name of the script message handler that native code registers. */
export const HANDLER_NAME = "tolvrane";

/** Texts of failures that the page itself detects (French, like every text of the page). */
export const CHANNEL_MISSING = "Le canal de commandes du programme est indisponible.";
export const REPLY_UNREADABLE = "Réponse illisible du programme.";

let nextId = 1;

function handler(): MessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.[HANDLER_NAME];
}

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

function readReply(raw: unknown): Reply | undefined {
  let reply: unknown = raw;
  if (typeof raw === "string") {
    try {
      reply = JSON.parse(raw);
    } catch {
      return undefined;
    }
  }
  if (typeof reply !== "object" || reply === null) return undefined;
  const r = reply as Record<string, unknown>;
  if (r.ok === true) return { ok: true, value: r.value === undefined ? null : r.value };
  if (r.ok === false && "error" in r) return { ok: false, error: r.error };
  return undefined;
}

/**
 * Invokes a native command by name with its argument object. Resolves with the command's JSON
 * result; rejects with the command's error value (a text or {code, message}).
 */
export async function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const h = handler();
  if (!h) throw new Error(CHANNEL_MISSING);
  const message = JSON.stringify({ id: nextId++, cmd, args });
  let raw: unknown;
  try {
    raw = await h.postMessage(message);
  } catch (e) {
    // The native side refused the message itself (reply with an error message): a plain text.
    throw e instanceof Error ? e.message : String(e);
  }
  const reply = readReply(raw);
  if (!reply) throw new Error(REPLY_UNREADABLE);
  if (!reply.ok) throw reply.error;
  return reply.value as T;
}

type Subscription = { fn: EventHandler };
const subscriptions = new Map<string, Set<Subscription>>();
// Per listened name, native code's id of the page's listening (undefined when refused).
const nativeListens = new Map<string, Promise<number | undefined>>();

/**
 * Subscribes `fn` to the event `event`. Answers (asynchronously, like every native exchange)
 * with the function that ends this subscription.
 */
export async function listen<T = unknown>(event: string, fn: EventHandler<T>): Promise<UnlistenFn> {
  // One record per subscription: subscribing the same function twice gives two subscriptions,
  // and each end function ends only its own.
  const sub: Subscription = { fn: fn as EventHandler };
  let set = subscriptions.get(event);
  if (!set) {
    set = new Set();
    subscriptions.set(event, set);
    nativeListens.set(
      event,
      invoke<number>("plugin:event|listen", { event }).then(
        (id) => (typeof id === "number" ? id : undefined),
        () => undefined,
      ),
    );
  }
  set.add(sub);
  await nativeListens.get(event);
  return () => remove(event, (s) => s === sub);
}

/** Ends every subscription of `fn` to `event`. */
export function unlisten<T = unknown>(event: string, fn: EventHandler<T>): void {
  remove(event, (s) => s.fn === (fn as EventHandler));
}

function remove(event: string, match: (s: Subscription) => boolean): void {
  const set = subscriptions.get(event);
  if (!set) return;
  for (const s of [...set]) if (match(s)) set.delete(s);
  if (set.size === 0) {
    subscriptions.delete(event);
    const listening = nativeListens.get(event);
    nativeListens.delete(event);
    void listening?.then((eventId) => {
      if (eventId !== undefined) invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
    });
  }
}

/**
 * Hands one event from native code to its handlers. The payload arrives as JSON text; an
 * unreadable payload is dropped, and a handler that throws does not keep the others from
 * running.
 */
export function dispatch(event: string, payloadJson: string): void {
  const set = subscriptions.get(event);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    console.warn(`événement ${event} : contenu illisible`);
    return;
  }
  // A copy: a handler may end its own or another subscription while the event is delivered.
  for (const sub of [...set]) {
    // Ended by an earlier handler of this same event: not delivered.
    if (!set.has(sub)) continue;
    try {
      sub.fn(payload);
    } catch (e) {
      console.error(`événement ${event} :`, e);
    }
  }
}

if (typeof window !== "undefined") {
  window.__tolvrane_dispatch = dispatch;
}

/** The real transport of the bridge: commands and events over the message handler. */
export const channelTransport: Transport = { invoke, listen };

// @vitest-environment node
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

type Channel = typeof import("./channel");

// A stand-in for WebKit's script message handler with reply: records the posted texts and
// answers each with what the test queued.
const posted: string[] = [];
let answer: (message: string) => Promise<unknown> = async () => "";
const fakeWindow: Record<string, unknown> = {
  webkit: {
    messageHandlers: {
      tolvrane: {
        postMessage: (message: string) => {
          posted.push(message);
          return answer(message);
        },
      },
    },
  },
};

let bridge: Channel;

beforeAll(async () => {
  vi.stubGlobal("window", fakeWindow);
  bridge = await import("./channel");
});

afterEach(() => {
  posted.length = 0;
  vi.restoreAllMocks();
});

describe("invoke", () => {
  it("posts one JSON text with a fresh id, the name and the arguments", async () => {
    answer = async () => JSON.stringify({ ok: true, value: { connected: false } });
    await expect(bridge.invoke("list_dir", { path: "/Projets" })).resolves.toEqual({ connected: false });
    await bridge.invoke("get_session");
    const [first, second] = posted.map((m) => JSON.parse(m));
    expect(first).toMatchObject({ cmd: "list_dir", args: { path: "/Projets" } });
    expect(second).toMatchObject({ cmd: "get_session", args: {} });
    expect(Number.isInteger(first.id)).toBe(true);
    expect(second.id).toBe(first.id + 1);
  });

  it.each([
    ["a command's own failure", { code: "not_found", message: "Introuvable." }],
    ["the channel's plain-text refusal", "Command plugin:dialog|save not allowed by ACL"],
  ])("rejects with the error value of the reply: %s", async (_, error) => {
    answer = async () => JSON.stringify({ ok: false, error });
    await expect(bridge.invoke("x")).rejects.toEqual(error);
  });

  it("resolves a null result as null, not undefined", async () => {
    answer = async () => JSON.stringify({ ok: true, value: null });
    await expect(bridge.invoke("disconnect")).resolves.toBeNull();
    answer = async () => JSON.stringify({ ok: true });
    await expect(bridge.invoke("disconnect")).resolves.toBeNull();
  });

  it("rejects with the text when the native side refuses the message itself", async () => {
    answer = async () => {
      throw new Error("message refusé");
    };
    await expect(bridge.invoke("get_session")).rejects.toBe("message refusé");
  });

  it.each([
    ["text that is not JSON", "{ok"],
    ["JSON without a verdict", JSON.stringify({ value: 1 })],
    ["a refusal without an error", JSON.stringify({ ok: false })],
    ["a bare value", JSON.stringify(42)],
    ["nothing", undefined],
  ])("rejects an unreadable reply (%s)", async (_, raw) => {
    answer = async () => raw;
    await expect(bridge.invoke("get_session")).rejects.toThrow(bridge.REPLY_UNREADABLE);
  });

  it("rejects when the page has no channel to native code", async () => {
    const saved = fakeWindow.webkit;
    fakeWindow.webkit = undefined;
    try {
      await expect(bridge.invoke("get_session")).rejects.toThrow(bridge.CHANNEL_MISSING);
    } finally {
      fakeWindow.webkit = saved;
    }
  });
});

describe("events", () => {
  const dispatch = (event: string, payload: string) =>
    (fakeWindow.__tolvrane_dispatch as (e: string, p: string) => void)(event, payload);

  it("installs the global that native code calls", () => {
    expect(fakeWindow.__tolvrane_dispatch).toBe(bridge.dispatch);
  });

  it("hands the parsed payload to the handlers of that event only, until unlistened", async () => {
    const status = vi.fn();
    const activity = vi.fn();
    const stopStatus = await bridge.listen("sync:status", status);
    const stopActivity = await bridge.listen("sync:activity", activity);

    dispatch("sync:status", JSON.stringify({ phase: "idle", message: "À jour", lastSync: 12 }));
    expect(status).toHaveBeenCalledWith({ phase: "idle", message: "À jour", lastSync: 12 });
    expect(activity).not.toHaveBeenCalled();

    stopStatus();
    dispatch("sync:status", JSON.stringify({ phase: "syncing" }));
    expect(status).toHaveBeenCalledTimes(1);
    stopActivity();
  });

  it("asks native code for an event while at least one subscription to it lasts", async () => {
    answer = async (message) =>
      JSON.stringify({ ok: true, value: JSON.parse(message).cmd === "plugin:event|listen" ? 41 : null });
    const stopA = await bridge.listen("sync:status", () => {});
    const stopB = await bridge.listen("sync:status", () => {});
    const calls = () => posted.map((m) => JSON.parse(m)).map(({ cmd, args }) => ({ cmd, args }));
    expect(calls()).toEqual([{ cmd: "plugin:event|listen", args: { event: "sync:status" } }]);
    stopA();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls()).toHaveLength(1);
    stopB();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls()[1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "sync:status", eventId: 41 } });
    answer = async () => "";
  });

  it("keeps each subscription of the same function apart", async () => {
    const fn = vi.fn();
    const stopA = await bridge.listen("sync:progress", fn);
    const stopB = await bridge.listen("sync:progress", fn);
    dispatch("sync:progress", "{}");
    expect(fn).toHaveBeenCalledTimes(2);
    stopA();
    stopA();
    dispatch("sync:progress", "{}");
    expect(fn).toHaveBeenCalledTimes(3);
    stopB();
    dispatch("sync:progress", "{}");
    expect(fn).toHaveBeenCalledTimes(3);
  });

  it("unlisten by event and function ends every subscription of that function", async () => {
    const fn = vi.fn();
    const other = vi.fn();
    await bridge.listen("sync:status", fn);
    await bridge.listen("sync:status", fn);
    const stopOther = await bridge.listen("sync:status", other);
    bridge.unlisten("sync:status", fn);
    dispatch("sync:status", "{}");
    expect(fn).not.toHaveBeenCalled();
    expect(other).toHaveBeenCalledTimes(1);
    stopOther();
  });

  it("survives a throwing handler, an unreadable payload and an unsubscribe during delivery", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const after = vi.fn();
    let stopAfter: () => void = () => {};
    const stopThrower = await bridge.listen("sync:activity", () => {
      throw new Error("boom");
    });
    const stopKiller = await bridge.listen("sync:activity", () => stopAfter());
    stopAfter = await bridge.listen("sync:activity", after);
    const survivor = vi.fn();
    const stopSurvivor = await bridge.listen("sync:activity", survivor);

    dispatch("sync:activity", "pas du JSON");
    expect(survivor).not.toHaveBeenCalled();

    dispatch("sync:activity", JSON.stringify({ kind: "upload" }));
    expect(survivor).toHaveBeenCalledWith({ kind: "upload" });
    // Ended by an earlier handler of the same event before its turn.
    expect(after).not.toHaveBeenCalled();

    for (const stop of [stopThrower, stopKiller, stopSurvivor]) stop();
  });
});

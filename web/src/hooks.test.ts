import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Activity } from "./bridge";
import { ACTIVITY_DRAW_MS, ACTIVITY_LIMIT, INITIAL_STATUS, TOAST_MS, useSyncFeed, useToasts } from "./hooks";
import { nextFrame, installFakeTransport } from "./testing/session";

const flush = () => act(async () => {});

function activity(n: number): Activity {
  return { kind: "uploaded", name: `f${n}.txt`, path: `/Z/f${n}.txt`, at: 1_700_000_000 + n };
}

describe("useSyncFeed", () => {
  it("starts disabled, empty and without progress, then takes get_sync_status's answer", async () => {
    const fake = installFakeTransport();
    const { result } = renderHook(() => useSyncFeed());
    expect(result.current.status).toEqual(INITIAL_STATUS);
    expect(result.current.activity).toEqual([]);
    expect(result.current.progress).toBeNull();

    await flush();
    act(() => fake.emit("sync:progress", { name: "a", direction: "up", done: 1, total: 2 }));
    await nextFrame();
    await act(async () => fake.resolve("get_sync_status", { phase: "idle", message: "À jour", lastSync: 5 }));
    expect(result.current.status).toEqual({ phase: "idle", message: "À jour", lastSync: 5 });
    // The first status does not clear the meter; only an event does.
    expect(result.current.progress).not.toBeNull();
  });

  it("keeps the status it had when get_sync_status fails", async () => {
    const fake = installFakeTransport();
    const { result } = renderHook(() => useSyncFeed());
    await act(async () => fake.reject("get_sync_status", { code: "other", message: "x" }));
    expect(result.current.status).toEqual(INITIAL_STATUS);
  });

  it("puts the newest activity first and drops the oldest at the 51st", async () => {
    const fake = installFakeTransport();
    const { result } = renderHook(() => useSyncFeed());
    await flush();
    act(() => {
      for (let n = 1; n <= ACTIVITY_LIMIT; n++) fake.emit("sync:activity", activity(n));
    });
    await nextFrame();
    expect(result.current.activity).toHaveLength(50);
    expect(result.current.activity[49]).toEqual(activity(1));

    act(() => fake.emit("sync:activity", activity(51)));
    // The list is drawn again at most every ACTIVITY_DRAW_MS.
    await act(() => new Promise((done) => setTimeout(done, ACTIVITY_DRAW_MS)));
    await nextFrame();
    expect(result.current.activity).toHaveLength(50);
    expect(result.current.activity[0]).toEqual(activity(51));
    expect(result.current.activity[49]).toEqual(activity(2));
  });

  it("draws what arrives between two frames once, at the next frame, newest first", async () => {
    const fake = installFakeTransport();
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useSyncFeed();
    });
    await flush();
    const before = renders;
    // Each event in its own task, as the agent sends them during a pass.
    for (let n = 1; n <= 120; n++) {
      act(() => fake.emit("sync:activity", activity(n)));
      act(() => fake.emit("sync:progress", { name: `f${n}.txt`, direction: "down", done: n, total: 120 }));
    }
    expect(renders).toBe(before);
    expect(result.current.activity).toEqual([]);

    await nextFrame();
    expect(renders).toBe(before + 1);
    expect(result.current.activity.map((a) => a.at)).toEqual(
      Array.from({ length: ACTIVITY_LIMIT }, (_, i) => activity(120 - i).at),
    );
    expect(result.current.progress).toEqual({ name: "f120.txt", direction: "down", done: 120, total: 120 });

    // A status that ends the pass drops a progress still waiting for its frame.
    act(() => fake.emit("sync:progress", { name: "tard.txt", direction: "down", done: 1, total: 1 }));
    act(() => fake.emit("sync:status", { phase: "idle", message: null, lastSync: null }));
    await nextFrame();
    expect(result.current.progress).toBeNull();
  });

  it("draws nothing after it went away with events waiting for their frame", async () => {
    const fake = installFakeTransport();
    const { result, unmount } = renderHook(() => useSyncFeed());
    await flush();
    act(() => fake.emit("sync:activity", activity(1)));
    unmount();
    const error = vi.spyOn(console, "error");
    await nextFrame();
    expect(result.current.activity).toEqual([]);
    expect(error).not.toHaveBeenCalled();
    error.mockRestore();
  });

  it.each([
    ["idle", true],
    ["error", true],
    ["disabled", true],
    ["syncing", false],
  ])("a status event of phase %s clears the progress: %s", async (phase, clears) => {
    const fake = installFakeTransport();
    const { result } = renderHook(() => useSyncFeed());
    await flush();
    const progress = { name: "rapport.pdf", direction: "down", done: 10, total: 100 };
    act(() => fake.emit("sync:progress", progress));
    await nextFrame();
    expect(result.current.progress).toEqual(progress);

    const status = { phase, message: null, lastSync: null };
    act(() => fake.emit("sync:status", status));
    expect(result.current.status).toEqual(status);
    expect(result.current.progress).toEqual(clears ? null : progress);
  });

  it("ends all three subscriptions when it goes away before they were answered", async () => {
    const fake = installFakeTransport({ deferListen: true });
    const { unmount } = renderHook(() => useSyncFeed());
    expect(fake.subscriptions.map((s) => s.event)).toEqual(["sync:status", "sync:activity", "sync:progress"]);
    unmount();
    expect(fake.subscriptions.every((s) => !s.ended)).toBe(true);

    await act(async () => fake.settleListens());
    expect(fake.subscriptions.every((s) => s.ended)).toBe(true);
  });

  it("ends its subscriptions on unmount and ignores a late first status", async () => {
    const fake = installFakeTransport();
    const { result, unmount } = renderHook(() => useSyncFeed());
    await flush();
    expect(fake.live()).toHaveLength(3);
    unmount();
    expect(fake.live()).toHaveLength(0);
    const error = vi.spyOn(console, "error");
    await act(async () => fake.resolve("get_sync_status", { phase: "error", message: "tard", lastSync: null }));
    expect(result.current.status).toEqual(INITIAL_STATUS);
    expect(error).not.toHaveBeenCalled();
    error.mockRestore();
  });

  it("a new mount starts empty and asks for the status again", async () => {
    const fake = installFakeTransport();
    const first = renderHook(() => useSyncFeed());
    await flush();
    act(() => fake.emit("sync:activity", activity(1)));
    await nextFrame();
    first.unmount();

    const second = renderHook(() => useSyncFeed());
    await flush();
    expect(second.result.current.activity).toEqual([]);
    expect(fake.callsOf("get_sync_status")).toHaveLength(2);
  });

  it("syncNow invokes sync_now", async () => {
    const fake = installFakeTransport();
    const { result } = renderHook(() => useSyncFeed());
    void result.current.syncNow();
    expect(fake.callsOf("sync_now")).toHaveLength(1);
  });
});

describe("useToasts", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("numbers toasts from 0 in order, defaults to info, and drops each after its 4000 ms", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useToasts());
    act(() => {
      result.current.push("un");
      result.current.push("deux", "error");
    });
    act(() => vi.advanceTimersByTime(1000));
    act(() => result.current.push("trois"));
    expect(result.current.toasts).toEqual([
      { id: 0, kind: "info", message: "un" },
      { id: 1, kind: "error", message: "deux" },
      { id: 2, kind: "info", message: "trois" },
    ]);

    act(() => vi.advanceTimersByTime(TOAST_MS - 1001));
    expect(result.current.toasts).toHaveLength(3);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.toasts.map((t) => t.id)).toEqual([2]);
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current.toasts).toEqual([]);
  });

  it("a dismissed toast goes at once and its timer later removes nothing else", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useToasts());
    act(() => result.current.push("premier"));
    act(() => vi.advanceTimersByTime(2000));
    act(() => result.current.push("second"));
    act(() => result.current.dismiss(0));
    expect(result.current.toasts.map((t) => t.message)).toEqual(["second"]);
    act(() => vi.advanceTimersByTime(2000));
    expect(result.current.toasts.map((t) => t.message)).toEqual(["second"]);
    act(() => vi.advanceTimersByTime(2000));
    expect(result.current.toasts).toEqual([]);
  });

  it("counts from 0 again in a new mount", () => {
    const first = renderHook(() => useToasts());
    act(() => {
      first.result.current.push("a");
      first.result.current.push("b");
    });
    first.unmount();
    const second = renderHook(() => useToasts());
    act(() => second.result.current.push("c"));
    expect(second.result.current.toasts).toEqual([{ id: 0, kind: "info", message: "c" }]);
  });
});

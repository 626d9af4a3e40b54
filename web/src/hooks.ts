/* The drive browser's live state: the sync feed (events plus the first status) and the toasts. */

import { useCallback, useEffect, useRef, useState } from "react";
import { backend, syncEvents, type Activity, type SyncStatus, type TransferProgress, type UnlistenFn } from "./bridge";

export const ACTIVITY_LIMIT = 50;
export const TOAST_MS = 4000;
/** The activity list is drawn again at most this often (ms): its rows cost a frame of their own. */
export const ACTIVITY_DRAW_MS = 250;

export const INITIAL_STATUS: SyncStatus = { phase: "disabled", message: null, lastSync: null };

export type SyncFeed = {
  status: SyncStatus;
  activity: Activity[];
  progress: TransferProgress | null;
  syncNow: () => Promise<null>;
};

export function useSyncFeed(): SyncFeed {
  const [status, setStatus] = useState<SyncStatus>(INITIAL_STATUS);
  const [activity, setActivity] = useState<Activity[]>([]);
  const [progress, setProgress] = useState<TransferProgress | null>(null);

  useEffect(() => {
    let mounted = true;
    let ends: UnlistenFn[] = [];

    // A large pass sends hundreds of activities and progress events a second: drawn one by one
    // they take every frame. What arrives between two frames is drawn once, at the next frame
    // (the newest 50 activities and the last progress are all that would show).
    let arrived: Activity[] = [];
    let lastProgress: TransferProgress | null | undefined;
    let frame: number | null = null;
    let listDrawn = -Infinity;
    const draw = (now: number) => {
      frame = null;
      if (!mounted) return;
      if (arrived.length > 0 && now - listDrawn < ACTIVITY_DRAW_MS) {
        frame = requestAnimationFrame(draw);
      } else if (arrived.length > 0) {
        listDrawn = now;
        const batch = arrived.reverse();
        arrived = [];
        setActivity((list) => batch.concat(list).slice(0, ACTIVITY_LIMIT));
      }
      if (lastProgress !== undefined) {
        setProgress(lastProgress);
        lastProgress = undefined;
      }
    };
    const drawSoon = () => {
      if (frame === null) frame = requestAnimationFrame(draw);
    };

    // All three are awaited together, so that a view gone before they answered ends every one
    // of them, also when one of the others failed.
    void Promise.allSettled([
      syncEvents.onSyncStatus((s) => {
        if (!mounted) return;
        setStatus(s);
        if (s.phase !== "syncing") {
          // A progress still waiting for its frame belongs to the pass that just ended.
          lastProgress = undefined;
          setProgress(null);
        }
      }),
      syncEvents.onSyncActivity((a) => {
        if (!mounted) return;
        arrived.push(a);
        // A hidden window draws no frame: only what the list could show is kept meanwhile.
        if (arrived.length > ACTIVITY_LIMIT) arrived = arrived.slice(-ACTIVITY_LIMIT);
        drawSoon();
      }),
      syncEvents.onSyncProgress((p) => {
        if (!mounted) return;
        lastProgress = p;
        drawSoon();
      }),
    ]).then((results) => {
      const answered = results.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
      if (mounted) ends = answered;
      else for (const end of answered) end();
    });

    backend.getSyncStatus().then(
      (s) => {
        if (mounted) setStatus(s);
      },
      () => {},
    );

    return () => {
      mounted = false;
      if (frame !== null) cancelAnimationFrame(frame);
      for (const end of ends) end();
      ends = [];
    };
  }, []);

  return { status, activity, progress, syncNow: backend.syncNow };
}

export type ToastKind = "info" | "error";
export type Toast = { id: number; kind: ToastKind; message: string };

export type Toasts = {
  toasts: Toast[];
  push: (message: string, kind?: ToastKind) => void;
  dismiss: (id: number) => void;
};

export function useToasts(): Toasts {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const push = useCallback(
    (message: string, kind: ToastKind = "info") => {
      const id = nextId.current++;
      setToasts((list) => [...list, { id, kind, message }]);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        dismiss(id);
      }, TOAST_MS);
      timers.current.add(timer);
    },
    [dismiss],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  return { toasts, push, dismiss };
}

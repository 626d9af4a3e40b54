import { useCallback, useEffect, useRef, useState } from "react";

export type ConnectorState = "idle" | "connecting" | "connected";

/** Time between "connecting" and "connected" of the demonstration connectors. */
export const CONNECT_DELAY_MS = 900;

/**
 * The demonstration connectors' states, held by the signed-in view and forgotten with it.
 * Nothing is sent anywhere; the timers are cleared when the view goes.
 */
export function useConnectors() {
  const [states, setStates] = useState<Record<string, ConnectorState>>({});
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const set = (id: string, s: ConnectorState) => setStates((m) => ({ ...m, [id]: s }));

  const stateOf = useCallback((id: string): ConnectorState => states[id] ?? "idle", [states]);

  const connect = useCallback((id: string) => {
    set(id, "connecting");
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      set(id, "connected");
    }, CONNECT_DELAY_MS);
    timers.current.add(timer);
  }, []);

  const disconnect = useCallback((id: string) => set(id, "idle"), []);

  const connectedCount = Object.values(states).filter((s) => s === "connected").length;

  return { stateOf, connect, disconnect, connectedCount };
}

export type Connectors = ReturnType<typeof useConnectors>;

/*
 * Keyboard rules of the page's overlays (the details drawer and the name dialog): while one is
 * open, Tab and Shift+Tab go round its own controls only, Escape closes it, and the focus goes
 * back where it was when it closes. Without this, Tab walks on into the file table behind the
 * scrim, and Enter there acts on a row the user does not see.
 */

import { useEffect, useRef } from "react";
import type { RefObject } from "react";

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The controls of `root` that Tab reaches, in document order. */
export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

// Overlays open now, the newest last: only the newest one answers the keys.
const open: object[] = [];

/**
 * Keeps the keyboard inside `ref`'s element while the calling component is mounted. `onEscape`
 * is the overlay's own way out (close, cancel).
 */
export function useOverlayKeys(ref: RefObject<HTMLElement | null>, onEscape: () => void): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const me = {};
    open.push(me);
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;

    const onKey = (e: KeyboardEvent) => {
      const root = ref.current;
      if (!root || open[open.length - 1] !== me) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        escape.current();
        return;
      }
      if (e.key !== "Tab") return;
      e.preventDefault();
      const items = focusables(root);
      if (items.length === 0) {
        root.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      let next: number;
      if (e.shiftKey) next = at <= 0 ? items.length - 1 : at - 1;
      else next = at === -1 || at === items.length - 1 ? 0 : at + 1;
      items[next].focus();
    };
    // Capture: the overlay decides before anything behind it sees the key.
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      open.splice(open.indexOf(me), 1);
      // Back to the control that opened it, when it is still there (a deleted row's is not).
      if (before && before.isConnected && open.length === 0) before.focus();
    };
  }, [ref]);
}

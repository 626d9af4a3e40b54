/* The main view's data: the session's guard, the zone list, a folder's listing, an entry's local copy. */

import { useCallback, useEffect, useRef, useState } from "react";
import type { LocalCopy, RemoteEntry, SessionInfo, Zone } from "./bridge";
import { backend, errorText, hasCode } from "./bridge";
import { autoZone, localCopyPath } from "./browsing";

export type SessionGuard = {
  /** False once the view is gone (signed out): late answers must not act. */
  live: React.RefObject<boolean>;
  /** The view's latest callbacks, for answers that arrive after a render. */
  callbacks: React.RefObject<{ onSession: (session: SessionInfo) => void; onSignedOut: () => void }>;
  /** Goes back to the sign-in screen on an "unauthorized" failure; true when it did. */
  signOutOn: (e: unknown) => boolean;
};

export function useSessionGuard(onSession: (session: SessionInfo) => void, onSignedOut: () => void): SessionGuard {
  // Answers that arrive after sign-out must not act (an automatic zone choice would otherwise
  // bring the signed-out view back with its session record).
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const callbacks = useRef({ onSession, onSignedOut });
  callbacks.current = { onSession, onSignedOut };

  const signOutOn = useCallback((e: unknown) => {
    if (!hasCode(e, "unauthorized")) return false;
    if (live.current) callbacks.current.onSignedOut();
    return true;
  }, []);
  return { live, callbacks, signOutOn };
}

/** The zones, listed again for each session record, and the synced zone chosen when none is set. */
export function useZones(session: SessionInfo, { live, callbacks, signOutOn }: SessionGuard) {
  const [zones, setZones] = useState<Zone[] | null>(null);
  // Shown on the home page; a folder's own failure stays with its folder (useFolderListing).
  const [zonesError, setZonesError] = useState("");
  const zoneRequest = useRef(0);
  const choosingZone = useRef(false);
  // Counts the write-right changes of the settings page: the sidebar and the home cards show
  // the rights, so the zones are listed again after each (no new session record comes).
  const [rightsChanged, setRightsChanged] = useState(0);
  // Counts the user's "Réessayer" of a failed zone listing.
  const [zonesRetried, setZonesRetried] = useState(0);
  useEffect(() => {
    const request = ++zoneRequest.current;
    backend.listZones().then(
      (list) => {
        if (!live.current || request !== zoneRequest.current) return;
        setZones(list);
        setZonesError("");
        const zone = autoZone(session, list);
        // One choice at a time: answers that cross a pending choice send nothing more.
        if (!zone || choosingZone.current) return;
        choosingZone.current = true;
        backend.setSyncZone(zone.path).then(
          (next) => {
            choosingZone.current = false;
            if (live.current) callbacks.current.onSession(next);
          },
          () => {
            // Not reported: the zone stays unchosen until the user picks one.
            choosingZone.current = false;
          },
        );
      },
      (e) => {
        if (!live.current || request !== zoneRequest.current) return;
        if (!signOutOn(e)) setZonesError(errorText(e));
        setZones([]);
      },
    );
  }, [session, rightsChanged, zonesRetried, signOutOn, live, callbacks]);
  const retryZones = useCallback(() => {
    setZones(null);
    setZonesError("");
    setZonesRetried((n) => n + 1);
  }, []);
  const rightsChangedNow = useCallback(() => setRightsChanged((n) => n + 1), []);
  return { zones, zonesError, retryZones, rightsChanged: rightsChangedNow };
}

/**
 * The listing of the folder shown (`folder`: null on a page that is not a folder, "/" at home,
 * which lists nothing), listed again for each session record.
 */
export function useFolderListing(folder: string | null, session: SessionInfo, { live, signOutOn }: SessionGuard) {
  const [entries, setEntries] = useState<RemoteEntry[]>([]);
  const [loading, setLoading] = useState(true);
  // A folder's failure shows only in that folder (it goes when the user leaves it).
  const [listError, setListError] = useState<{ path: string; text: string } | null>(null);
  const folderNow = useRef(folder);
  folderNow.current = folder;

  // Only the answer to the latest request for the folder still shown is applied, so the
  // breadcrumbs and the table never show two different folders.
  const listRequest = useRef(0);
  // Where the keyboard goes once a folder's next listing is shown: the row of that index (the
  // first one of a folder just opened, the one after a deleted row), or the table when it is
  // empty; the heading when the listing fails. Without it the focus falls to the page's body
  // when the rows it was on go away. Handed to the table with the listing that it waits for.
  const focusAfterListing = useRef<{ folder: string; index: number } | null>(null);
  const [focusRequest, setFocusRequest] = useState<{ index: number } | null>(null);
  const [headingFocus, setHeadingFocus] = useState(0);
  const list = useCallback(
    (path: string) => {
      const takeFocusRequest = (failed: boolean) => {
        const wanted = focusAfterListing.current;
        if (wanted === null || wanted.folder !== path) return;
        focusAfterListing.current = null;
        if (failed) setHeadingFocus((n) => n + 1);
        else setFocusRequest({ index: wanted.index });
      };
      const request = ++listRequest.current;
      setLoading(true);
      setListError(null);
      const current = () => live.current && request === listRequest.current && folderNow.current === path;
      backend.listDir(path).then(
        (answer) => {
          if (!current()) return;
          setEntries(answer);
          setLoading(false);
          takeFocusRequest(false);
        },
        (e) => {
          if (!current()) return;
          if (!signOutOn(e)) {
            setEntries([]);
            setListError({ path, text: errorText(e) });
            takeFocusRequest(true);
          }
          setLoading(false);
        },
      );
    },
    [signOutOn, live],
  );
  useEffect(() => {
    if (folder !== null && folder !== "/") list(folder);
  }, [folder, session, list]);

  const refresh = useCallback(
    (path: string | null) => {
      // A refresh for a folder the user has left would show its entries under another folder.
      if (path !== null && path !== "/" && path === folderNow.current) list(path);
    },
    [list],
  );

  // A listing that failed has no rows to go to: the folder's heading takes the focus.
  const headingRef = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (headingFocus > 0) headingRef.current?.focus();
  }, [headingFocus]);

  /** The keyboard goes to row `index` of `path` once its next listing is shown. */
  const focusAfterNextListing = useCallback((path: string, index: number) => {
    focusAfterListing.current = { folder: path, index };
  }, []);
  const focusTaken = useCallback(() => setFocusRequest(null), []);

  return {
    entries,
    loading,
    /** The failure of the folder shown, or "". */
    error: listError !== null && listError.path === folder ? listError.text : "",
    list,
    refresh,
    folderNow,
    focusAfterNextListing,
    focusRequest,
    focusTaken,
    headingRef,
  };
}

/**
 * Whether the inspected entry's local copy is really there: only the agent knows whether the
 * file is at its place on this computer, and it is asked when the drawer opens (a listing never
 * looks at the local folder). "asking" until it answers; null when there is none.
 */
export function useLocalCopy(session: SessionInfo, inspected: RemoteEntry | null): LocalCopy | null | "asking" {
  const [localCopy, setLocalCopy] = useState<{ of: string; copy: LocalCopy | null | "asking" } | null>(null);
  const localPlace = inspected ? localCopyPath(session, inspected) : undefined;
  useEffect(() => {
    if (!inspected || localPlace === undefined) {
      setLocalCopy(null);
      return;
    }
    let current = true;
    const of = inspected.path;
    setLocalCopy({ of, copy: "asking" });
    backend.localCopy(of).then(
      (copy) => {
        // Something of the other kind under that name is not this entry's copy.
        if (current) setLocalCopy({ of, copy: copy && copy.isDir === inspected.isDir ? copy : null });
      },
      () => {
        if (current) setLocalCopy({ of, copy: null });
      },
    );
    return () => {
      current = false;
    };
  }, [inspected, localPlace]);
  return inspected && localCopy?.of === inspected.path ? localCopy.copy : localPlace === undefined ? null : "asking";
}

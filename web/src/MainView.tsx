import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import "./pages.css";
import { ActivityPage } from "./ActivityPage";
import type { LocalCopy, RemoteEntry, SessionInfo, Zone } from "./bridge";
import { backend, errorText, hasCode } from "./bridge";
import type { FilterKind } from "./browsing";
import { autoZone, filterEntries, lastPiece, localCopyPath, zoneOf } from "./browsing";
import { ConnectorsPage } from "./ConnectorsPage";
import { DetailsDrawer } from "./DetailsDrawer";
import { FileTable } from "./FileTable";
import { FolderView } from "./FolderPage";
import { initials } from "./format";
import { HomePage } from "./HomePage";
import { useSyncFeed, useToasts } from "./hooks";
import { NameDialog } from "./NameDialog";
import { PendingPage } from "./PendingPage";
import { SettingsPage } from "./SettingsPage";
import type { View } from "./Sidebar";
import { Sidebar } from "./Sidebar";
import { actions as actionTexts, browser as t, pendingRequests, pendingSharing } from "./texts";
import { ToastList } from "./ToastList";
import { useConnectors } from "./useConnectors";
import { useFileActions } from "./useFileActions";

export type MainViewProps = {
  session: SessionInfo;
  /** Replaces the page's session record (commands that answer with a SessionInfo). */
  onSession: (session: SessionInfo) => void;
  /** Back to the sign-in screen, keeping the e-mail and the addresses. */
  onSignedOut: () => void;
};

/** The drive browser: sidebar, top bar and the page of the current view. */
export function MainView({ session, onSession, onSignedOut }: MainViewProps) {
  const [zones, setZones] = useState<Zone[] | null>(null);
  const [view, setView] = useState<View>({ kind: "files", path: "/" });
  const [entries, setEntries] = useState<RemoteEntry[]>([]);
  const [loading, setLoading] = useState(true);
  // Each listing keeps its own failure: the zones' shows on the home page, a folder's only in
  // that folder (it goes when the user leaves it).
  const [zonesError, setZonesError] = useState("");
  const [listError, setListError] = useState<{ path: string; text: string } | null>(null);
  const [filterText, setFilterText] = useState("");
  const [filterKind, setFilterKind] = useState<FilterKind>("all");
  const [inspected, setInspected] = useState<RemoteEntry | null>(null);
  const feed = useSyncFeed();
  const { toasts, push, dismiss } = useToasts();
  const connectors = useConnectors();
  const contentRef = useRef<HTMLDivElement>(null);

  const folder = view.kind === "files" ? view.path : null;
  const atHome = folder === "/";
  const writableHere = folder !== null && folder !== "/" && zoneOf(zones, folder)?.writable === true;

  // Answers that arrive after sign-out must not act (an automatic zone choice would otherwise
  // bring the signed-out view back with its session record).
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const folderNow = useRef(folder);
  folderNow.current = folder;
  const callbacks = useRef({ onSession, onSignedOut });
  callbacks.current = { onSession, onSignedOut };

  const signOutOn = useCallback((e: unknown) => {
    if (!hasCode(e, "unauthorized")) return false;
    if (live.current) callbacks.current.onSignedOut();
    return true;
  }, []);

  // ---- zones, and the synced zone chosen when none is set ----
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
  }, [session, rightsChanged, zonesRetried, signOutOn]);
  const retryZones = useCallback(() => {
    setZones(null);
    setZonesError("");
    setZonesRetried((n) => n + 1);
  }, []);

  // ---- the current folder's listing ----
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
  const takeFocusRequest = (path: string, failed: boolean) => {
    const wanted = focusAfterListing.current;
    if (wanted === null || wanted.folder !== path) return;
    focusAfterListing.current = null;
    if (failed) setHeadingFocus((n) => n + 1);
    else setFocusRequest({ index: wanted.index });
  };
  const list = useCallback(
    (path: string) => {
      const request = ++listRequest.current;
      setLoading(true);
      setListError(null);
      const current = () => live.current && request === listRequest.current && folderNow.current === path;
      backend.listDir(path).then(
        (answer) => {
          if (!current()) return;
          setEntries(answer);
          setLoading(false);
          takeFocusRequest(path, false);
        },
        (e) => {
          if (!current()) return;
          if (!signOutOn(e)) {
            setEntries([]);
            setListError({ path, text: errorText(e) });
            takeFocusRequest(path, true);
          }
          setLoading(false);
        },
      );
    },
    [signOutOn],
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

  const navigate = useCallback((path: string) => {
    setFilterText("");
    setFilterKind("all");
    setInspected(null);
    setView({ kind: "files", path });
  }, []);

  const shownNow = useRef<RemoteEntry[]>([]);

  const fa = useFileActions({
    currentFolder: () => folderNow.current,
    push,
    signOutOn,
    refresh,
    closeDrawer: () => setInspected(null),
    openFolder: (path) => {
      focusAfterListing.current = { folder: path, index: 0 };
      navigate(path);
    },
    deleted: (entry) => {
      const folder = folderNow.current;
      const index = shownNow.current.findIndex((e) => e.path === entry.path);
      if (folder !== null && index !== -1) focusAfterListing.current = { folder, index };
    },
  });

  const shown = useMemo(() => filterEntries(entries, filterText, filterKind), [entries, filterText, filterKind]);
  shownNow.current = shown;
  // A listing that failed has no rows to go to: the folder's heading takes the focus.
  const headingRef = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (headingFocus > 0) headingRef.current?.focus();
  }, [headingFocus]);

  // ---- the inspected entry: its own right, and whether its local copy is really there ----
  // The drawer may stay open above another page ("🔗 Partager"): its right is its zone's, not
  // the current folder's.
  const inspectedWritable = inspected !== null && zoneOf(zones, inspected.path)?.writable === true;
  // Only the agent knows whether the file is at its place on this computer; it is asked when
  // the drawer opens (a listing never looks at the local folder).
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
  const localAnswer = inspected && localCopy?.of === inspected.path ? localCopy.copy : localPlace === undefined ? null : "asking";

  const signOut = () => {
    backend.disconnect().then(
      () => {
        if (live.current) callbacks.current.onSignedOut();
      },
      () => {},
    );
  };

  const phase = feed.status.phase;
  const overlayOpen = inspected !== null || fa.dialog !== null;

  let page;
  if (view.kind === "settings")
    page = (
      <SettingsPage
        session={session}
        onSession={onSession}
        onSignedOut={onSignedOut}
        onBack={() => navigate("/")}
        onZonesChanged={() => setRightsChanged((n) => n + 1)}
      />
    );
  else if (view.kind === "connectors") page = <ConnectorsPage appUrl={session.appUrl} {...connectors} />;
  else if (view.kind === "pending") page = <PendingPage pending={view.pending} appUrl={session.appUrl} />;
  else if (view.kind === "activity")
    page = <ActivityPage activity={feed.activity} status={feed.status} syncRoot={session.syncRoot} />;
  else if (atHome)
    page = (
      <HomePage
        zones={zones}
        error={zonesError}
        syncZone={session.syncZone}
        onOpen={navigate}
        onSettings={() => setView({ kind: "settings" })}
        onRetry={retryZones}
      />
    );
  else
    page = (
      <FolderView
        path={view.path}
        writable={writableHere}
        error={listError !== null && listError.path === view.path ? listError.text : ""}
        onRetry={() => list(view.path)}
        loading={loading}
        shown={shown}
        filterKind={filterKind}
        onKind={setFilterKind}
        onNavigate={navigate}
        onUpload={fa.upload}
        onNewFolder={() => fa.askNewFolder(view.path)}
        onRequest={() => setView({ kind: "pending", pending: pendingRequests })}
        headingRef={headingRef}
      >
        <FileTable
          label={lastPiece(view.path)}
          focusRequest={focusRequest}
          onFocusTaken={() => setFocusRequest(null)}
          entries={shown}
          writable={writableHere}
          busyPath={fa.busyPath}
          scrollRef={contentRef}
          onOpen={fa.open}
          onInspect={setInspected}
          onDownload={fa.download}
          onRename={fa.askRename}
          onDelete={fa.remove}
        />
      </FolderView>
    );

  const dialog = fa.dialog;

  return (
    <>
      {/* Behind an open drawer or dialog nothing can be reached, by the pointer or the keyboard. */}
      <div className="app" inert={overlayOpen}>
        <Sidebar
          view={view}
          zones={zones}
          session={session}
          status={feed.status}
          progress={feed.progress}
          writableHere={writableHere}
          connectedCount={connectors.connectedCount}
          onNavigate={navigate}
          onView={setView}
          onNewFolder={fa.askNewFolder}
          onSignOut={signOut}
        />
        <div className="main">
          <header className="topbar">
            <div className="search">
              <span>{t.searchGlyph}</span>
              <input
                className="input"
                value={filterText}
                placeholder={atHome ? t.searchHome : t.searchFolder}
                disabled={folder === null || atHome}
                onChange={(e) => setFilterText(e.target.value)}
              />
            </div>
            <div className="topbar-right">
              <button
                type="button"
                className="btn btn-outline"
                disabled={phase === "syncing" || phase === "disabled"}
                title={phase === "disabled" ? t.syncDisabledTip : t.syncTip}
                onClick={() => void feed.syncNow().catch(() => {})}
              >
                {phase === "syncing" ? (
                  <>
                    <span className="spinner" />
                    {t.syncing}
                  </>
                ) : (
                  t.sync
                )}
              </button>
              <span className="avatar">{initials(session.username)}</span>
              <div className="identity">
                <div className="identity-name">{session.org ?? session.deviceName}</div>
                <div className="identity-mail">{session.username}</div>
              </div>
            </div>
          </header>
          <div className="content" ref={contentRef}>
            {page}
          </div>
        </div>
      </div>
      {inspected && (
        <DetailsDrawer
          entry={inspected}
          writable={inspectedWritable}
          localPath={localAnswer !== null && localAnswer !== "asking" ? localAnswer.path : undefined}
          localPending={localAnswer === "asking"}
          onClose={() => setInspected(null)}
          onOpen={() => fa.open(inspected)}
          onDownload={() => fa.download(inspected)}
          onShare={() => setView({ kind: "pending", pending: pendingSharing })}
        />
      )}
      {dialog?.kind === "newFolder" && (
        <NameDialog
          title={actionTexts.newFolderTitle}
          label={actionTexts.newFolderLabel}
          confirmLabel={actionTexts.newFolderConfirm}
          onConfirm={(name) => fa.createFolder(dialog.parent, name)}
          onCancel={fa.closeDialog}
        />
      )}
      {dialog?.kind === "rename" && (
        <NameDialog
          title={actionTexts.renameTitle}
          label={actionTexts.renameLabel}
          initial={dialog.entry.name}
          confirmLabel={actionTexts.renameConfirm}
          onConfirm={(name) => fa.rename(dialog.entry, name)}
          onCancel={fa.closeDialog}
        />
      )}
      <ToastList toasts={toasts} onDismiss={dismiss} />
    </>
  );
}

import { useCallback, useMemo, useRef, useState } from "react";
import "./pages.css";
import { ActivityPage } from "./ActivityPage";
import type { RemoteEntry, SessionInfo } from "./bridge";
import { backend } from "./bridge";
import type { FilterKind } from "./browsing";
import { filterEntries, lastPiece, zoneOf } from "./browsing";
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
import { useFolderListing, useLocalCopy, useSessionGuard, useZones } from "./useDrive";
import { useFileActions } from "./useFileActions";

export type MainViewProps = {
  session: SessionInfo;
  /** Replaces the page's session record (commands that answer with a SessionInfo). */
  onSession: (session: SessionInfo) => void;
  /** Back to the sign-in screen, keeping the e-mail and the addresses. */
  onSignedOut: () => void;
};

/** The drive browser: which page shows (the view), the top bar, and the sidebar, page, drawer and dialogs around it. */
export function MainView({ session, onSession, onSignedOut }: MainViewProps) {
  const [view, setView] = useState<View>({ kind: "files", path: "/" });
  const [filterText, setFilterText] = useState("");
  const [filterKind, setFilterKind] = useState<FilterKind>("all");
  const [inspected, setInspected] = useState<RemoteEntry | null>(null);
  const feed = useSyncFeed();
  const { toasts, push, dismiss } = useToasts();
  const connectors = useConnectors();
  const contentRef = useRef<HTMLDivElement>(null);

  const folder = view.kind === "files" ? view.path : null;
  const atHome = folder === "/";

  const guard = useSessionGuard(onSession, onSignedOut);
  const { live, callbacks, signOutOn } = guard;
  const { zones, zonesError, retryZones, rightsChanged } = useZones(session, guard);
  const listing = useFolderListing(folder, session, guard);
  const { folderNow, focusAfterNextListing, refresh } = listing;
  const writableHere = folder !== null && folder !== "/" && zoneOf(zones, folder)?.writable === true;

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
      focusAfterNextListing(path, 0);
      navigate(path);
    },
    deleted: (entry) => {
      const folder = folderNow.current;
      const index = shownNow.current.findIndex((e) => e.path === entry.path);
      if (folder !== null && index !== -1) focusAfterNextListing(folder, index);
    },
  });

  const entries = listing.entries;
  const shown = useMemo(() => filterEntries(entries, filterText, filterKind), [entries, filterText, filterKind]);
  shownNow.current = shown;

  // The drawer may stay open above another page ("🔗 Partager"): its right is its zone's, not
  // the current folder's.
  const inspectedWritable = inspected !== null && zoneOf(zones, inspected.path)?.writable === true;
  const localAnswer = useLocalCopy(session, inspected);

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
        onZonesChanged={rightsChanged}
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
        error={listing.error}
        onRetry={() => listing.list(view.path)}
        loading={listing.loading}
        shown={shown}
        filterKind={filterKind}
        onKind={setFilterKind}
        onNavigate={navigate}
        onUpload={fa.upload}
        onNewFolder={() => fa.askNewFolder(view.path)}
        onRequest={() => setView({ kind: "pending", pending: pendingRequests })}
        headingRef={listing.headingRef}
      >
        <FileTable
          label={lastPiece(view.path)}
          focusRequest={listing.focusRequest}
          onFocusTaken={listing.focusTaken}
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

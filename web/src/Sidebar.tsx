/* The drive browser's sidebar: the brand, the new-folder button, the pages and the sync state. */

import type { SessionInfo, SyncStatus, TransferProgress, Zone } from "./bridge";
import { BrandMark, BrandWord } from "./Brand";
import { meterPercent, statusLook, statusText } from "./browsing";
import type { PendingFeature } from "./texts";
import { browser as t, pendingAssistant, pendingLinks, pendingRequests } from "./texts";

/** The page that the main view shows. */
export type View =
  | { kind: "files"; path: string }
  | { kind: "settings" }
  | { kind: "connectors" }
  | { kind: "pending"; pending: PendingFeature }
  | { kind: "activity" };

export type SidebarProps = {
  view: View;
  zones: Zone[] | null;
  session: SessionInfo;
  status: SyncStatus;
  progress: TransferProgress | null;
  /** Whether a folder can be made in the folder shown. */
  writableHere: boolean;
  connectedCount: number;
  onNavigate: (path: string) => void;
  onView: (view: View) => void;
  onNewFolder: (parent: string) => void;
  onSignOut: () => void;
};

export function Sidebar({
  view,
  zones,
  session,
  status,
  progress,
  writableHere,
  connectedCount,
  onNavigate,
  onView,
  onNewFolder,
  onSignOut,
}: SidebarProps) {
  const folder = view.kind === "files" ? view.path : null;
  const atHome = folder === "/";
  const pendingActive = (p: PendingFeature) => view.kind === "pending" && view.pending === p;
  // Without a local folder the engine reports "disabled", whose state line already says so.
  const showFolderLine = Boolean(session.syncRoot) || status.phase !== "disabled";

  return (
    <aside className="sidebar">
      <div className="sidebar-brand">
        <BrandMark />
        <BrandWord />
      </div>
      <button
        type="button"
        className="btn btn-primary btn-block sidebar-new"
        disabled={!writableHere}
        title={writableHere ? t.newFolderHere : t.newFolderNotHere}
        onClick={() => folder !== null && onNewFolder(folder)}
      >
        {t.newFolderSidebar}
      </button>
      <nav>
        {/* The zones and the organisation's pages scroll; this computer's pages stay in view. */}
        <div className="nav-scroll">
          <NavItem icon={t.navHomeIcon} label={t.navHome} active={atHome} onClick={() => onNavigate("/")} />
          {zones !== null && zones.length > 0 && <div className="nav-group">{t.groupZones}</div>}
          {zones?.map((z) => (
            <NavItem
              key={z.path}
              icon={z.writable ? t.zoneIconWritable : t.zoneIconReadOnly}
              label={z.name}
              active={folder !== null && (folder === z.path || folder.startsWith(z.path + "/"))}
              onClick={() => onNavigate(z.path)}
            />
          ))}
          <div className="nav-group">{t.groupOrg}</div>
          <NavItem
            icon={t.navAssistantIcon}
            label={t.navAssistant}
            active={pendingActive(pendingAssistant)}
            onClick={() => onView({ kind: "pending", pending: pendingAssistant })}
          />
          <NavItem
            icon={t.navConnectorsIcon}
            label={t.navConnectors}
            active={view.kind === "connectors"}
            badge={connectedCount}
            onClick={() => onView({ kind: "connectors" })}
          />
          <NavItem
            icon={t.navLinksIcon}
            label={t.navLinks}
            active={pendingActive(pendingLinks)}
            onClick={() => onView({ kind: "pending", pending: pendingLinks })}
          />
          <NavItem
            icon={t.navRequestsIcon}
            label={t.navRequests}
            active={pendingActive(pendingRequests)}
            onClick={() => onView({ kind: "pending", pending: pendingRequests })}
          />
        </div>
        <div className="nav-pinned">
          <div className="nav-group">{t.groupComputer}</div>
          <NavItem
            icon={t.navActivityIcon}
            label={t.navActivity}
            active={view.kind === "activity"}
            onClick={() => onView({ kind: "activity" })}
          />
          <NavItem
            icon={t.navSettingsIcon}
            label={t.navSettings}
            active={view.kind === "settings"}
            onClick={() => onView({ kind: "settings" })}
          />
        </div>
      </nav>
      <div className="sidebar-foot">
        <div className="sync-state sync-status">
          <span className={`dot ${statusLook(status)}`.trim()} />
          <span>{statusText(status)}</span>
        </div>
        {progress ? (
          <div>
            <div className="meter">
              <span style={{ width: `${meterPercent(progress.done, progress.total)}%` }} />
            </div>
            <div className="sync-progress-name">
              {progress.direction === "up" ? t.up : t.down} <bdi>{progress.name}</bdi>
            </div>
          </div>
        ) : showFolderLine ? (
          <div className="sync-state">
            <span className={session.syncRoot ? "dot" : "dot off"} />
            <span>{session.syncRoot ?? t.noLocalFolder}</span>
          </div>
        ) : null}
        <button type="button" className="btn-link sidebar-signout" onClick={onSignOut}>
          {t.signOut}
        </button>
      </div>
    </aside>
  );
}

type NavItemProps = { icon: string; label: string; active: boolean; badge?: number; onClick: () => void };

export function NavItem({ icon, label, active, badge, onClick }: NavItemProps) {
  return (
    <button type="button" className={active ? "nav-item active" : "nav-item"} onClick={onClick}>
      <span className="nav-icon">{icon}</span>
      {/* Zone names come from the drive, in any script: each takes its own direction. */}
      <span className="nav-label" dir="auto">
        {label}
      </span>
      {badge !== undefined && badge > 0 && <span className="nav-badge">{badge}</span>}
    </button>
  );
}

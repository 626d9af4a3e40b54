import { useEffect, useRef } from "react";
import type { RemoteEntry } from "./bridge";
import { parentPath } from "./browsing";
import { FileIcon } from "./FileTable";
import { file_kind, format_size, format_when } from "./format";
import { useOverlayKeys } from "./overlay";
import { drawer as t, table } from "./texts";

export type DetailsDrawerProps = {
  entry: RemoteEntry;
  /** The entry's own access right (of its zone), whatever page lies behind the drawer. */
  writable: boolean;
  /** The local copy the agent found at its place on this computer; none when it is not there. */
  localPath: string | undefined;
  /** The agent is still being asked whether the local copy is there: the drawer claims nothing. */
  localPending?: boolean;
  onClose: () => void;
  onOpen: () => void;
  onDownload: () => void;
  onShare: () => void;
};

export function DetailsDrawer(props: DetailsDrawerProps) {
  const { entry, writable, localPath, localPending = false, onClose, onOpen, onDownload, onShare } = props;
  const drawer = useRef<HTMLElement>(null);
  useOverlayKeys(drawer, onClose);
  // Focused when it opens, so that the first Tab reaches its first control.
  useEffect(() => drawer.current?.focus(), []);
  const parent = parentPath(entry.path);
  const rows: [string, string][] = [[t.type, entry.isDir ? t.folder : file_kind(entry.name).kind]];
  if (!entry.isDir) rows.push([t.size, format_size(entry.size) || table.none]);
  rows.push(
    [t.modified, format_when(entry.lastModified) || table.none],
    [t.access, writable ? t.readWrite : t.readOnly],
    [t.location, entry.path],
  );
  return (
    <div className="scrim" onClick={onClose}>
      <aside
        className="drawer"
        ref={drawer}
        role="dialog"
        aria-modal="true"
        aria-label={entry.name}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="drawer-head">
          <FileIcon entry={entry} />
          <div className="drawer-title">
            <strong dir="auto">{entry.name}</strong>
            <span dir="auto" title={parent}>
              {parent}
            </span>
          </div>
          <button type="button" className="icon-btn" aria-label={t.closeLabel} onClick={onClose}>
            <span aria-hidden="true">{t.close}</span>
          </button>
        </div>
        <div className="drawer-body">
          {!entry.isDir && (
            <div className="drawer-actions">
              <button type="button" className="btn btn-primary" onClick={onOpen}>
                {t.open}
              </button>
              <button type="button" className="btn btn-outline" onClick={onDownload}>
                {t.download}
              </button>
              <button type="button" className="btn btn-outline" onClick={onShare}>
                {t.share}
              </button>
            </div>
          )}
          <div className="section-label">{t.details}</div>
          <div className="meta-list">
            {rows.map(([label, value]) => (
              <div className="meta-row" key={label}>
                <span>{label}</span>
                <span>{value}</span>
              </div>
            ))}
          </div>
          <div className="section-label">{t.localCopy}</div>
          <div className="alert drawer-local">
            {localPending ? (
              <span className="spinner" />
            ) : localPath ? (
              <div>
                {t.synced}
                <br />
                <span className="local-path">{localPath}</span>
              </div>
            ) : (
              <div>{t.notSynced}</div>
            )}
          </div>
          <div className="section-label">{t.versions}</div>
          <div className="alert alert-primary">
            <span>{t.versionsGlyph}</span>
            <div>
              {t.versionsText}
              <strong>{t.versionsOpen}</strong>
              {t.versionsEnd}
            </div>
          </div>
        </div>
      </aside>
    </div>
  );
}

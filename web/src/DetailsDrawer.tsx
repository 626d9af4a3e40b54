import type { RemoteEntry } from "./bridge";
import { parentPath } from "./browsing";
import { FileIcon } from "./FileTable";
import { file_kind, format_size, format_when } from "./format";
import { drawer as t, table } from "./texts";

export type DetailsDrawerProps = {
  entry: RemoteEntry;
  writable: boolean;
  localPath: string | undefined;
  onClose: () => void;
  onOpen: () => void;
  onDownload: () => void;
  onShare: () => void;
};

export function DetailsDrawer({ entry, writable, localPath, onClose, onOpen, onDownload, onShare }: DetailsDrawerProps) {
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
      <aside className="drawer" onClick={(e) => e.stopPropagation()}>
        <div className="drawer-head">
          <FileIcon entry={entry} />
          <div className="drawer-title">
            <strong>{entry.name}</strong>
            <span title={parent}>{parent}</span>
          </div>
          <button type="button" className="icon-btn" onClick={onClose}>
            {t.close}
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
            {localPath ? (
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

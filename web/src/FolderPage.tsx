/* A folder of the drive: breadcrumbs, heading, toolbar with the kind filter, and its table. */

import type { RemoteEntry } from "./bridge";
import type { FilterKind } from "./browsing";
import { entriesCountText, lastPiece, parentPath } from "./browsing";
import { ListingError } from "./ListingError";
import { browser as t } from "./texts";

export function Breadcrumbs({ path, onNavigate }: { path: string; onNavigate: (path: string) => void }) {
  const pieces = path.split("/").filter((p) => p !== "");
  return (
    <div className="crumbs">
      <button type="button" onClick={() => onNavigate("/")}>
        {t.crumbHome}
      </button>
      {pieces.map((piece, i) => (
        <span className="crumb" key={i}>
          <span className="sep">{t.crumbSep}</span>
          {i === pieces.length - 1 ? (
            <span dir="auto">{piece}</span>
          ) : (
            <button type="button" dir="auto" onClick={() => onNavigate("/" + pieces.slice(0, i + 1).join("/"))}>
              {piece}
            </button>
          )}
        </span>
      ))}
    </div>
  );
}

export type FolderViewProps = {
  path: string;
  writable: boolean;
  error: string;
  loading: boolean;
  shown: RemoteEntry[];
  filterKind: FilterKind;
  onKind: (k: FilterKind) => void;
  onNavigate: (path: string) => void;
  onRetry: () => void;
  onUpload: () => void;
  onNewFolder: () => void;
  onRequest: () => void;
  headingRef: React.RefObject<HTMLHeadingElement | null>;
  children: React.ReactNode;
};

const chips: [FilterKind, string][] = [
  ["all", t.chipAll],
  ["folders", t.chipFolders],
  ["files", t.chipFiles],
];

export function FolderView(p: FolderViewProps) {
  return (
    <>
      <Breadcrumbs path={p.path} onNavigate={p.onNavigate} />
      <div className="page-head">
        <h1 ref={p.headingRef} tabIndex={-1} dir="auto">
          {lastPiece(p.path)}
        </h1>
        {!p.writable && <span className="badge">{t.readOnlyBadge}</span>}
      </div>
      <div className="toolbar">
        <button type="button" className="btn btn-outline" onClick={() => p.onNavigate(parentPath(p.path))}>
          {t.back}
        </button>
        {p.writable ? (
          <>
            <button type="button" className="btn btn-primary" onClick={p.onUpload}>
              {t.upload}
            </button>
            <button type="button" className="btn btn-outline" onClick={p.onNewFolder}>
              {t.newFolder}
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-outline" onClick={p.onRequest}>
            {t.requestPublication}
          </button>
        )}
        <span className="toolbar-sep" />
        {chips.map(([kind, label]) => (
          <button
            type="button"
            key={kind}
            className={p.filterKind === kind ? "chip active" : "chip"}
            onClick={() => p.onKind(kind)}
          >
            {label}
          </button>
        ))}
        {/* A failed listing counts nothing: "Vide" would say the folder is empty. */}
        {p.error === "" && <span className="toolbar-count">{entriesCountText(p.shown)}</span>}
      </div>
      {p.loading ? (
        <div className="state">
          <span className="spinner" />
          {t.loading}
        </div>
      ) : p.error !== "" ? (
        <ListingError text={p.error} glyph={t.listingFailedGlyph} retry={t.retry} onRetry={p.onRetry} />
      ) : (
        p.children
      )}
    </>
  );
}

import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useReducer, useRef } from "react";
import type { KeyboardEvent, MouseEvent, RefObject } from "react";
import type { RemoteEntry } from "./bridge";
import { file_kind, format_size, format_when } from "./format";
import { table as t } from "./texts";

/** Row height of the style sheet; rows are placed at index × this, never measured. */
export const ROW_HEIGHT = 49;
export const OVERSCAN = 8;

export type FileTableProps = {
  entries: RemoteEntry[];
  writable: boolean;
  busyPath: string | null;
  scrollRef: RefObject<HTMLElement | null>;
  onOpen: (e: RemoteEntry) => void;
  onInspect: (e: RemoteEntry) => void;
  onDownload: (e: RemoteEntry) => void;
  onRename: (e: RemoteEntry) => void;
  onDelete: (e: RemoteEntry) => void;
};

export function FileIcon({ entry }: { entry: RemoteEntry }) {
  if (entry.isDir) return <span className="folder-icon" />;
  const kind = file_kind(entry.name);
  return (
    <span className="ext-tile" style={{ color: kind.ink }}>
      {kind.ext}
    </span>
  );
}

export function FileTable(props: FileTableProps) {
  const { entries } = props;
  return (
    <div className="table">
      <div className="table-head">
        <span>{t.name}</span>
        <span>{t.modified}</span>
        <span className="right">{t.size}</span>
        <span className="right">{t.actions}</span>
      </div>
      {entries.length === 0 ? <div className="table-empty">{t.empty}</div> : <Rows {...props} />}
    </div>
  );
}

function Rows({ entries, scrollRef, ...row }: FileTableProps) {
  // Mounted together with its scroll container, the table renders before the container's ref is
  // set: one more render once it is, or no row would show until the first scroll.
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const containerKnown = useRef(scrollRef.current !== null);
  useEffect(() => {
    if (!containerKnown.current) rerender();
  }, []);
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    getItemKey: (i) => entries[i].path,
  });
  return (
    <div className="table-rows" style={{ position: "relative", height: virtualizer.getTotalSize() }}>
      {virtualizer.getVirtualItems().map((item) => (
        <Row key={item.key} entry={entries[item.index]} top={item.start} {...row} />
      ))}
    </div>
  );
}

type RowProps = Omit<FileTableProps, "entries" | "scrollRef"> & { entry: RemoteEntry; top: number };

function Row({ entry, top, writable, busyPath, onOpen, onInspect, onDownload, onRename, onDelete }: RowProps) {
  const busy = busyPath === entry.path;
  const when = format_when(entry.lastModified);
  const size = entry.isDir ? "" : format_size(entry.size);
  // The action cell keeps its clicks, buttons or the gaps between them, from opening the row.
  const stop = (ev: MouseEvent) => ev.stopPropagation();
  // The row is reached with Tab and opened with Enter (or Space), as a click opens it; keys on
  // its own buttons stay theirs.
  const onKeyDown = (ev: KeyboardEvent) => {
    if (ev.target !== ev.currentTarget || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    onOpen(entry);
  };
  return (
    <div
      className={busy ? "table-row busy" : "table-row"}
      data-path={entry.path}
      tabIndex={0}
      style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${top}px)` }}
      onClick={() => onOpen(entry)}
      onKeyDown={onKeyDown}
    >
      <div className="cell-name">
        {busy ? <span className="spinner" /> : <FileIcon entry={entry} />}
        <span className="name" dir="auto">
          {entry.name}
        </span>
        {!writable && (
          <span className="badge" title={t.readOnly}>
            {t.lock}
          </span>
        )}
      </div>
      <div className="cell-meta">{when || t.none}</div>
      <div className="cell-size">{size || t.none}</div>
      <div className="cell-actions" onClick={stop}>
        <button type="button" className="icon-btn" title={t.detailsTip} onClick={() => onInspect(entry)}>
          {t.details}
        </button>
        {!entry.isDir && (
          <button
            type="button"
            className="icon-btn"
            title={t.downloadTip}
            disabled={busyPath !== null}
            onClick={() => onDownload(entry)}
          >
            {t.download}
          </button>
        )}
        {writable && (
          <button type="button" className="icon-btn" title={t.renameTip} onClick={() => onRename(entry)}>
            {t.rename}
          </button>
        )}
        {writable && (
          <button type="button" className="icon-btn danger" title={t.removeTip} onClick={() => onDelete(entry)}>
            {t.remove}
          </button>
        )}
      </div>
    </div>
  );
}

import { defaultRangeExtractor, useVirtualizer } from "@tanstack/react-virtual";
import type { Range } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import type { FocusEvent, KeyboardEvent, MouseEvent, RefObject } from "react";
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
  /** What assistive technology calls the table (the folder's name). */
  label?: string;
  /**
   * Each new request moves the focus to the row of its index (the last one past the end), or to
   * the table itself when there is none: where the keyboard goes after a folder opens or a row
   * is deleted. `onFocusTaken` says it was done.
   */
  focusRequest?: { index: number } | null;
  onFocusTaken?: () => void;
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

// A grid to assistive technology: the head's four column headers name the cells below them.
// Only the rows in view exist, so each row says its place (aria-rowindex) among them all.
export function FileTable(props: FileTableProps) {
  const { entries, label, focusRequest, onFocusTaken } = props;
  const tableRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // With rows, Rows takes it (it knows where each row is).
    if (!focusRequest || entries.length > 0) return;
    tableRef.current?.focus();
    onFocusTaken?.();
    // Once for each request.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusRequest]);
  return (
    <div
      className="table"
      role="grid"
      aria-label={label}
      aria-rowcount={entries.length + 1}
      aria-colcount={4}
      ref={tableRef}
      tabIndex={-1}
    >
      <div className="table-head" role="row" aria-rowindex={1}>
        <span role="columnheader">{t.name}</span>
        <span role="columnheader">{t.modified}</span>
        <span role="columnheader" className="right">
          {t.size}
        </span>
        <span role="columnheader" className="right">
          {t.actions}
        </span>
      </div>
      {entries.length === 0 ? (
        <div className="table-empty" role="row">
          <span role="gridcell" aria-colspan={4}>
            {t.empty}
          </span>
        </div>
      ) : (
        <Rows {...props} />
      )}
    </div>
  );
}

/** A row's keyboard stops: the row itself, then its buttons by what they do. */
type Stop = "row" | "details" | "download" | "rename" | "remove";

/** Where the keyboard is in the grid: a row, and in it the row itself or one of its buttons. */
type Place = { path: string; stop: Stop };

/** The row's own element first, then its enabled buttons: what Left and Right go through. */
function stops(row: HTMLElement): HTMLElement[] {
  return [row, ...row.querySelectorAll<HTMLElement>(".cell-actions button:not(:disabled)")];
}

const stopOf = (el: HTMLElement): Stop => (el.dataset.stop as Stop | undefined) ?? "row";

function Rows({ entries, scrollRef, focusRequest, onFocusTaken, label: _label, ...row }: FileTableProps) {
  // Mounted together with its scroll container, the table renders before the container's ref is
  // set: one more render once it is, or no row would show until the first scroll.
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const containerKnown = useRef(scrollRef.current !== null);
  useEffect(() => {
    if (!containerKnown.current) rerender();
  }, []);

  // One Tab stop for the whole grid (roving tabindex): the place last focused, the first row
  // until then. A place whose entry is gone falls back to the first row.
  const [place, setPlace] = useState<Place | null>(null);
  const [focusInside, setFocusInside] = useState(false);
  const at = place ? entries.findIndex((e) => e.path === place.path) : -1;
  const activeIndex = at === -1 ? 0 : at;
  const activeStop: Stop = at === -1 ? "row" : place!.stop;
  // The focused row stays rendered when it scrolls out of view, or the focus would fall to
  // the page's body.
  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      if (!focusInside || indexes.includes(activeIndex)) return indexes;
      return [...indexes, activeIndex].sort((a, b) => a - b);
    },
    [focusInside, activeIndex],
  );
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    getItemKey: (i) => entries[i].path,
    rangeExtractor,
  });

  const rowsRef = useRef<HTMLDivElement>(null);
  // A move asked for by a key, carried out once the target row is rendered.
  const [move, setMove] = useState<{ index: number; stop: Stop } | null>(null);

  /** Scrolls the row of `index` fully into the scroll container's view. */
  const scrollIntoView = useCallback(
    (index: number) => {
      const scroller = scrollRef.current;
      const rows = rowsRef.current;
      if (!scroller || !rows) return;
      const offset = rows.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      const top = offset + index * ROW_HEIGHT;
      const bottom = top + ROW_HEIGHT;
      if (top < scroller.scrollTop) scroller.scrollTop = top;
      else if (bottom > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = bottom - scroller.clientHeight;
    },
    [scrollRef],
  );

  const goTo = (index: number, stop: Stop) => {
    const i = Math.max(0, Math.min(entries.length - 1, index));
    setPlace({ path: entries[i].path, stop });
    setFocusInside(true);
    setMove({ index: i, stop });
  };

  // After every render, not only when `move` changes: the target row may be drawn by a later
  // render (the virtual list's), and the move waits for it.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    if (!move) return;
    const entry = entries[move.index];
    const rows = rowsRef.current ? [...rowsRef.current.querySelectorAll<HTMLElement>(".table-row")] : [];
    const el = entry && rows.find((r) => r.dataset.path === entry.path);
    if (!el) return;
    setMove(null);
    scrollIntoView(move.index);
    // The same button in the row moved to, or the row when it has none (or it is disabled).
    const target = stops(el).find((s) => stopOf(s) === move.stop) ?? el;
    target.focus({ preventScroll: true });
  });

  useEffect(() => {
    if (!focusRequest) return;
    goTo(focusRequest.index, "row");
    onFocusTaken?.();
    // Once for each request.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusRequest]);

  const onFocus = (ev: FocusEvent) => {
    setFocusInside(true);
    const el = ev.target as HTMLElement;
    const rowEl = el.closest<HTMLElement>(".table-row");
    if (!rowEl?.dataset.path) return;
    const stop = stopOf(el);
    if (place?.path !== rowEl.dataset.path || place.stop !== stop) setPlace({ path: rowEl.dataset.path, stop });
  };
  const onBlur = (ev: FocusEvent) => {
    // Focus gone to nothing (the row was removed, the window lost it) keeps the row rendered.
    const to = ev.relatedTarget as Node | null;
    if (to && !ev.currentTarget.contains(to)) setFocusInside(false);
  };

  const pageRows = () => Math.max(1, Math.floor((scrollRef.current?.clientHeight ?? 0) / ROW_HEIGHT) - 1);
  const onKeyDown = (ev: KeyboardEvent) => {
    if (ev.altKey || ev.metaKey) return;
    const el = ev.target as HTMLElement;
    const rowEl = el.closest<HTMLElement>(".table-row");
    if (!rowEl) return;
    const index = entries.findIndex((e) => e.path === rowEl.dataset.path);
    if (index === -1) return;
    const targets = stops(rowEl);
    const col = Math.max(0, targets.indexOf(el));
    const stop = stopOf(el);
    let next: [number, Stop] | null = null;
    switch (ev.key) {
      case "ArrowDown":
        next = [index + 1, stop];
        break;
      case "ArrowUp":
        next = [index - 1, stop];
        break;
      case "PageDown":
        next = [index + pageRows(), stop];
        break;
      case "PageUp":
        next = [index - pageRows(), stop];
        break;
      case "Home":
        next = [0, ev.ctrlKey ? stop : "row"];
        break;
      case "End":
        next = [entries.length - 1, ev.ctrlKey ? stop : "row"];
        break;
      case "ArrowRight":
        if (col + 1 < targets.length) targets[col + 1].focus();
        ev.preventDefault();
        return;
      case "ArrowLeft":
        if (col > 0) targets[col - 1].focus();
        ev.preventDefault();
        return;
      default:
        return;
    }
    ev.preventDefault();
    goTo(next[0], next[1]);
  };

  return (
    <div
      className="table-rows"
      role="rowgroup"
      ref={rowsRef}
      style={{ position: "relative", height: virtualizer.getTotalSize() }}
      onFocus={onFocus}
      onBlur={onBlur}
      onKeyDown={onKeyDown}
    >
      {virtualizer.getVirtualItems().map((item) => (
        <Row
          key={item.key}
          entry={entries[item.index]}
          index={item.index}
          top={item.start}
          tabStop={item.index === activeIndex ? activeStop : null}
          {...row}
        />
      ))}
    </div>
  );
}

type RowProps = Omit<FileTableProps, "entries" | "scrollRef" | "label" | "focusRequest" | "onFocusTaken"> & {
  entry: RemoteEntry;
  index: number;
  top: number;
  /** Which of the row's stops Tab reaches, or none. */
  tabStop: Stop | null;
};

function Row({ entry, index, top, tabStop, writable, busyPath, onOpen, onInspect, onDownload, onRename, onDelete }: RowProps) {
  const busy = busyPath === entry.path;
  // The Tab stop falls back to the row when its button is not there or not usable now.
  const has: Record<Stop, boolean> = {
    row: true,
    details: true,
    download: !entry.isDir && busyPath === null,
    rename: writable,
    remove: writable,
  };
  const rowTab = tabStop !== null && !has[tabStop] ? "row" : tabStop;
  const when = format_when(entry.lastModified);
  const size = entry.isDir ? "" : format_size(entry.size);
  // The action cell keeps its clicks, buttons or the gaps between them, from opening the row.
  const stop = (ev: MouseEvent) => ev.stopPropagation();
  // The row is opened with Enter (or Space), as a click opens it; keys on its own buttons stay
  // theirs.
  const onKeyDown = (ev: KeyboardEvent) => {
    if (ev.target !== ev.currentTarget || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    onOpen(entry);
  };
  return (
    <div
      className={busy ? "table-row busy" : "table-row"}
      role="row"
      aria-rowindex={index + 2}
      data-path={entry.path}
      tabIndex={rowTab === "row" ? 0 : -1}
      style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${top}px)` }}
      onClick={() => onOpen(entry)}
      onKeyDown={onKeyDown}
    >
      <div className="cell-name" role="gridcell">
        {busy ? <span className="spinner" /> : <FileIcon entry={entry} />}
        <span className="name" dir="auto">
          {entry.name}
        </span>
        {!writable && (
          <span className="badge" title={t.readOnly} role="img" aria-label={t.readOnly}>
            {t.lock}
          </span>
        )}
      </div>
      <div className="cell-meta" role="gridcell">
        {when || t.none}
      </div>
      <div className="cell-size" role="gridcell">
        {size || t.none}
      </div>
      <div className="cell-actions" role="gridcell" onClick={stop}>
        <IconButton stop="details" glyph={t.details} name={t.detailsTip} tab={rowTab} onClick={() => onInspect(entry)} />
        {!entry.isDir && (
          <IconButton
            stop="download"
            glyph={t.download}
            name={t.downloadTip}
            tab={rowTab}
            disabled={busyPath !== null}
            onClick={() => onDownload(entry)}
          />
        )}
        {writable && (
          <IconButton
            stop="rename"
            glyph={t.rename}
            name={t.renameTip}
            tab={rowTab}
            onClick={() => onRename(entry)}
          />
        )}
        {writable && (
          <IconButton
            stop="remove"
            glyph={t.remove}
            name={t.removeTip}
            danger
            tab={rowTab}
            onClick={() => onDelete(entry)}
          />
        )}
      </div>
    </div>
  );
}

type IconButtonProps = {
  stop: Stop;
  glyph: string;
  name: string;
  /** The row's stop that Tab reaches: this button's when it is its own. */
  tab: Stop | null;
  danger?: boolean;
  disabled?: boolean;
  onClick: () => void;
};

/** A glyph button named by its word (the glyph alone would be read out by its Unicode name). */
function IconButton({ stop, glyph, name, tab, danger, disabled, onClick }: IconButtonProps) {
  return (
    <button
      type="button"
      className={danger ? "icon-btn danger" : "icon-btn"}
      title={name}
      aria-label={name}
      data-stop={stop}
      tabIndex={tab === stop ? 0 : -1}
      disabled={disabled}
      onClick={onClick}
    >
      <span aria-hidden="true">{glyph}</span>
    </button>
  );
}

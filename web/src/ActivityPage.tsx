import { useId } from "react";
import type { Activity, SyncStatus } from "./bridge";
import { leftOutOf, statusLook, statusText } from "./browsing";
import { format_when } from "./format";
import { activity as t } from "./texts";

export type ActivityPageProps = { activity: Activity[]; status: SyncStatus; syncRoot: string | null };

// Every payload is an object of its own: its number is given the first time it is shown.
const keys = new WeakMap<Activity, number>();
let nextKey = 0;

function rowKey(a: Activity, i: number, list: Activity[]): string {
  let k = keys.get(a);
  if (k === undefined) {
    k = nextKey++;
    keys.set(a, k);
  }
  // The same object twice in one list (never sent so, but possible) keeps two rows.
  return list.indexOf(a) === i ? String(k) : `${k}-${i}`;
}

export function ActivityPage({ activity, status, syncRoot }: ActivityPageProps) {
  const leftOut = syncRoot ? leftOutOf(status) : [];
  // The lists have nothing to focus: each is a Tab stop of its own, named by its heading, so
  // that the keyboard can scroll through it.
  const titleId = useId();
  const leftOutId = useId();
  let body;
  if (!syncRoot)
    body = (
      <div className="state">
        <span className="glyph">{t.noRootGlyph}</span>
        <strong>{t.noRootBold}</strong>
        <p>{t.noRootText}</p>
      </div>
    );
  else if (activity.length === 0 && leftOut.length === 0)
    body = (
      <div className="state">
        <span className="glyph">{t.emptyGlyph}</span>
        <strong>{t.emptyBold}</strong>
        <p>{t.emptyText}</p>
      </div>
    );
  else if (activity.length === 0) body = null;
  else
    body = (
      <ul className="activity" tabIndex={0} aria-labelledby={titleId}>
        {activity.map((a, i) => {
          // A kind the engine does not send shows its name and no glyph.
          const [glyph, label] = t.kinds[a.kind] ?? ["", a.kind];
          return (
            // Items are never merged, so two equal items are two rows; each keeps its key as
            // newer ones arrive above it, so that only the new rows are drawn during a pass.
            <li className="activity-row" key={rowKey(a, i, activity)}>
              <span className="activity-glyph">{glyph}</span>
              <div className="activity-text">
                <span className="card-name" dir="auto">
                  {a.name}
                </span>
                <span className="card-meta">
                  {label}
                  {t.joiner}
                  <bdi>{a.path}</bdi>
                </span>
              </div>
              <span className="card-meta">{format_when(a.at)}</span>
            </li>
          );
        })}
      </ul>
    );
  return (
    <>
      <div className="page-head">
        <h1 id={titleId}>{t.title}</h1>
        <span className={statusLook(status) === "warn" ? "badge badge-warning" : "badge"}>{statusText(status)}</span>
      </div>
      {leftOut.length > 0 && (
        <section className="left-out">
          <div className="section-label" id={leftOutId}>
            {t.leftOutTitle}
          </div>
          <ul className="activity" tabIndex={0} aria-labelledby={leftOutId}>
            {leftOut.map((item, i) => (
              <li className="activity-row left-out-row" key={i}>
                <span className="activity-glyph">{t.leftOutGlyph}</span>
                <div className="activity-text">
                  <span className="card-name">
                    <span dir="auto">{item.name}</span>
                    {item.localFiles !== undefined && (
                      <span className="left-out-files">
                        {t.leftOutFilesJoiner}
                        {t.leftOutFiles(item.localFiles)}
                      </span>
                    )}
                  </span>
                  <span className="card-meta" dir="auto">
                    {item.path}
                  </span>
                  <span className="left-out-reason">{item.reason}</span>
                </div>
              </li>
            ))}
          </ul>
        </section>
      )}
      {body}
    </>
  );
}

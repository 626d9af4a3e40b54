import type { Zone } from "./bridge";
import { ListingError } from "./ListingError";
import { home as t } from "./texts";

export type HomePageProps = {
  zones: Zone[] | null;
  /** The zone listing's failure, empty when it answered. */
  error: string;
  syncZone: string | null;
  onOpen: (path: string) => void;
  onSettings: () => void;
  /** Lists the zones again. */
  onRetry: () => void;
};

export function HomePage({ zones, error, syncZone, onOpen, onSettings, onRetry }: HomePageProps) {
  if (zones === null)
    return (
      <div className="state">
        <span className="spinner" />
        {t.loading}
      </div>
    );
  return (
    <>
      <div className="page-head">
        <h1>{t.title}</h1>
      </div>
      {syncZone === null && zones.length > 0 && (
        <div className="alert alert-primary home-notice">
          <span>{t.noticeGlyph}</span>
          <div className="home-notice-text">
            <strong>{t.noticeBold}</strong>
            {t.noticeText}
          </div>
          <button type="button" className="btn btn-primary" onClick={onSettings}>
            {t.choose}
          </button>
        </div>
      )}
      <div className="card card-pad home-legend">
        <h2>{t.legendTitle}</h2>
        <p className="card-hint">{t.legendHint}</p>
        <div className="legend">
          {t.legend.map(([glyph, title, text]) => (
            <div className="legend-item" key={title}>
              <span className="glyph">{glyph}</span>
              <div>
                <strong>{title}</strong>
                <span>{text}</span>
              </div>
            </div>
          ))}
        </div>
      </div>
      {error !== "" ? (
        // A failed listing is not an empty drive: its error stands where the zones would.
        <ListingError text={error} glyph={t.listingFailedGlyph} retry={t.retry} onRetry={onRetry} />
      ) : zones.length === 0 ? (
        <div className="state">
          <span className="glyph">{t.emptyGlyph}</span>
          <strong>{t.emptyBold}</strong>
          <p>{t.emptyText}</p>
        </div>
      ) : (
        <>
          <div className="section-label">{t.zones}</div>
          <div className="zone-grid">
            {zones.map((z) => (
              <button type="button" className="zone-card" key={z.path} onClick={() => onOpen(z.path)}>
                <span className="folder-icon" />
                <span className="card-text">
                  <span className="card-name" dir="auto">
                    {z.name}
                  </span>
                  <span className="card-meta">
                    <span className="card-rights">{z.writable ? t.readWrite : t.readOnly}</span>
                    {z.path === syncZone && <span className="card-synced">{t.synced}</span>}
                  </span>
                </span>
              </button>
            ))}
          </div>
        </>
      )}
    </>
  );
}

import { openUrl } from "./bridge";
import type { PendingFeature } from "./texts";
import { pending as t } from "./texts";

export function PendingPage({ pending, appUrl }: { pending: PendingFeature; appUrl: string }) {
  return (
    <>
      <div className="page-head">
        <span className="pending-glyph">{pending.glyph}</span>
        <div>
          <h1>{pending.title}</h1>
          <div className="card-meta">{pending.subtitle}</div>
        </div>
      </div>
      <div className="pending-page">
        <p className="pending-blurb">{pending.blurb}</p>
        <div className="alert alert-primary pending-notice">
          <span>{t.noticeGlyph}</span>
          <div>
            <strong>{t.noticeBold}</strong>
            {t.noticeText}
          </div>
        </div>
        <button type="button" className="btn btn-primary btn-lg" onClick={() => openUrl(appUrl + pending.webPath)}>
          {t.open}
        </button>
      </div>
    </>
  );
}

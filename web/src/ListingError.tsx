/** A listing that failed, shown where its entries would be, with a way to ask again. */
export function ListingError({ text, glyph, retry, onRetry }: { text: string; glyph: string; retry: string; onRetry: () => void }) {
  return (
    <div className="alert alert-error listing-error" role="alert">
      <span>{glyph}</span>
      <div className="listing-error-text">{text}</div>
      <button type="button" className="btn btn-outline" onClick={onRetry}>
        {retry}
      </button>
    </div>
  );
}

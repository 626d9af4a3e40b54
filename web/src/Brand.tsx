import { brand } from "./texts";

/** The mark: the style sheet draws an arch and three dots from these three elements. */
export function BrandMark() {
  return (
    <span className="brand-mark" aria-hidden="true">
      <i>
        <span />
      </i>
    </span>
  );
}

export function BrandWord() {
  return (
    <span className="brand-word">
      {brand.wordLight}
      <b>{brand.wordBold}</b>
    </span>
  );
}

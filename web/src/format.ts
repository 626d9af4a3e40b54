/*
 * Display formatting: byte sizes, points in time, kinds of file and the account's initials, as
 * French text. Pure functions; the three locale formatters are made once, when the script loads,
 * because the file table calls these for every visible row on every redraw.
 */

const UNITS = ["o", "ko", "Mo", "Go", "To"] as const;

/** Times before 1990-01-01 UTC count as absent (a server's placeholder date, not a real one). */
export const TIME_FLOOR = 631152000;

const relative = new Intl.RelativeTimeFormat("fr", { style: "long", numeric: "auto" });
const dayMonth = new Intl.DateTimeFormat("fr", { day: "numeric", month: "short" });
const dayMonthYear = new Intl.DateTimeFormat("fr", { day: "numeric", month: "short", year: "numeric" });

/** "1023 o", "1,3 ko", "10 ko", "1024 To"; empty when the size is unknown. */
export function format_size(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return "";
  if (bytes < 1024) return `${bytes} o`;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // The number of decimals is chosen on the value before rounding (9.95 ko gives "10,0 ko").
  // toFixed rounds the exact binary value, a tie going to the larger number.
  const text = value.toFixed(value < 10 ? 1 : 0).replace(".", ",");
  return `${text} ${UNITS[unit]}`;
}

/** Nearest integer, halves towards positive infinity. */
function halfUp(x: number): number {
  return Math.floor(x + 0.5);
}

/**
 * A relative phrase ("il y a 5 minutes", "hier") up to a week away from `now` (milliseconds),
 * a short date beyond; empty when the time is unknown or before the floor.
 */
export function format_when(seconds: number | null | undefined, now: number = Date.now()): string {
  if (seconds === null || seconds === undefined || !(seconds >= TIME_FLOOR)) return "";
  const minutes = halfUp((seconds * 1000 - now) / 60000);
  const size = Math.abs(minutes);
  if (size < 60) return relative.format(minutes, "minute");
  if (size < 1440) return relative.format(halfUp(minutes / 60), "hour");
  if (size < 10080) return relative.format(halfUp(minutes / 1440), "day");
  const date = new Date(seconds * 1000);
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  return (sameYear ? dayMonth : dayMonthYear).format(date);
}

export type FileKind = { ext: string; kind: string; ink: string };

const OTHER = { kind: "Fichier", ink: "#71717a" } as const;

const KINDS: ReadonlyArray<[readonly string[], string, string]> = [
  [["pdf"], "Document PDF", "#b3402e"],
  [["doc", "docx", "odt"], "Document Word", "#3557b0"],
  [["xls", "xlsx", "ods"], "Feuille de calcul", "#1f7a5a"],
  [["csv"], "Données CSV", "#1f7a5a"],
  [["ppt", "pptx", "key"], "Présentation", "#a55410"],
  [["png", "jpg", "jpeg", "gif", "svg", "webp"], "Image", "#7c3aed"],
  [["txt", "md"], "Texte", "#52525b"],
  [["mp4", "mov", "avi", "mp3", "wav"], "Média", "#52525b"],
  [["zip", "rar", "7z"], "Archive", "#52525b"],
];

const BY_EXTENSION = new Map<string, { kind: string; ink: string }>(
  KINDS.flatMap(([exts, kind, ink]) => exts.map((e) => [e, { kind, ink }] as const)),
);

/** The tile text, kind name and tile ink of a file, from its extension. */
export function file_kind(name: string): FileKind {
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return { ext: "•", ...OTHER };
  const extension = name.slice(dot + 1).toLowerCase();
  const ext = Array.from(extension).slice(0, 3).join("").toUpperCase();
  return { ext, ...(BY_EXTENSION.get(extension) ?? OTHER) };
}

/** Up to two upper-case characters for the avatar, from the part of the e-mail before "@". */
export function initials(name: string | null | undefined): string {
  if (!name) return "?";
  const at = name.indexOf("@");
  const local = at < 0 ? name : name.slice(0, at);
  const pieces = local.split(/[._-]+/).filter((p) => p.length > 0);
  const chars =
    pieces.length >= 2
      ? Array.from(pieces[0])[0] + Array.from(pieces[1])[0]
      : Array.from(local).slice(0, 2).join("");
  return chars.toUpperCase();
}

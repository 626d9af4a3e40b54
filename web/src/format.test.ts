import { describe, expect, it } from "vitest";
import { file_kind, format_size, format_when, initials, TIME_FLOOR } from "./format";

describe("format_size", () => {
  it.each<[number | null | undefined, string]>([
    [null, ""],
    [undefined, ""],
    [0, "0 o"],
    [1023, "1023 o"],
    [1024, "1,0 ko"],
    [1280, "1,3 ko"],
    [10189, "10,0 ko"],
    [10240, "10 ko"],
    [10752, "11 ko"],
    [1048575, "1024 ko"],
    [1048576, "1,0 Mo"],
    [1073741824, "1,0 Go"],
    [1125899906842624, "1024 To"],
    [1234567, "1,2 Mo"],
    [123456789012, "115 Go"],
  ])("%s bytes → %j", (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });
});

describe("format_when", () => {
  // Compared with the runtime's own French formatters, so the wording of its locale data
  // does not matter, only which unit and value are chosen.
  const rtf = new Intl.RelativeTimeFormat("fr", { style: "long", numeric: "auto" });
  const dm = new Intl.DateTimeFormat("fr", { day: "numeric", month: "short" });
  const dmy = new Intl.DateTimeFormat("fr", { day: "numeric", month: "short", year: "numeric" });

  // Mid-June, so that a week either way stays in the same local year.
  const now = new Date(2024, 5, 15, 12, 0, 0).getTime();
  const ago = (s: number) => now / 1000 - s;
  const MIN = 60;
  const HOUR = 3600;
  const DAY = 86400;

  it.each<[string, number, string]>([
    ["30 s ago: zero minutes", ago(30), rtf.format(0, "minute")],
    ["90 s ago: −1.5 goes to −1", ago(90), rtf.format(-1, "minute")],
    ["59 min 30 s ago", ago(59 * MIN + 30), rtf.format(-59, "minute")],
    ["59 min 31 s ago: an hour", ago(59 * MIN + 31), rtf.format(-1, "hour")],
    ["90 min ago: −1.5 h goes to −1", ago(90 * MIN), rtf.format(-1, "hour")],
    ["23 h 59 min ago", ago(23 * HOUR + 59 * MIN), rtf.format(-24, "hour")],
    ["36 h ago: yesterday", ago(36 * HOUR), rtf.format(-1, "day")],
    ["6 d 23 h 59 min ago", ago(6 * DAY + 23 * HOUR + 59 * MIN), rtf.format(-7, "day")],
    ["30 s ahead", ago(-30), rtf.format(1, "minute")],
    ["3 h ahead", ago(-3 * HOUR), rtf.format(3, "hour")],
    ["2 d ahead", ago(-2 * DAY), rtf.format(2, "day")],
  ])("%s", (_, seconds, text) => {
    expect(format_when(seconds, now)).toBe(text);
  });

  it("gives a date from seven days on: without the year in the same local year, with it otherwise", () => {
    const week = ago(7 * DAY);
    expect(format_when(week, now)).toBe(dm.format(new Date(week * 1000)));
    expect(format_when(ago(-7 * DAY), now)).toBe(dm.format(new Date(ago(-7 * DAY) * 1000)));
    const lastYear = new Date(2023, 10, 3, 9, 0, 0).getTime() / 1000;
    expect(format_when(lastYear, now)).toBe(dmy.format(new Date(lastYear * 1000)));
    expect(format_when(lastYear, now)).toContain("2023");
  });

  it("is empty for an absent time and before 1990, a date from its first second", () => {
    expect(format_when(null, now)).toBe("");
    expect(format_when(undefined, now)).toBe("");
    expect(format_when(TIME_FLOOR - 1, now)).toBe("");
    expect(format_when(TIME_FLOOR, now)).toBe(dmy.format(new Date(TIME_FLOOR * 1000)));
  });

  it("defaults to the clock", () => {
    expect(format_when(Date.now() / 1000 - 120)).toBe(rtf.format(-2, "minute"));
  });
});

describe("file_kind", () => {
  it.each<[string, string, string, string]>([
    ["Rapport.PDF", "PDF", "Document PDF", "#b3402e"],
    ["archive.tar.gz", "GZ", "Fichier", "#71717a"],
    ["photo.jpeg", "JPE", "Image", "#7c3aed"],
    ["lot.7z", "7Z", "Archive", "#52525b"],
    ["Makefile", "•", "Fichier", "#71717a"],
    [".bashrc", "•", "Fichier", "#71717a"],
    ["fin.", "", "Fichier", "#71717a"],
    ["a.docx", "DOC", "Document Word", "#3557b0"],
    ["b.ods", "ODS", "Feuille de calcul", "#1f7a5a"],
    ["c.csv", "CSV", "Données CSV", "#1f7a5a"],
    ["d.key", "KEY", "Présentation", "#a55410"],
    ["e.md", "MD", "Texte", "#52525b"],
    ["f.wav", "WAV", "Média", "#52525b"],
    ["g.xyz", "XYZ", "Fichier", "#71717a"],
    [".config.json", "JSO", "Fichier", "#71717a"],
  ])("%s", (name, ext, kind, ink) => {
    expect(file_kind(name)).toEqual({ ext, kind, ink });
  });
});

describe("initials", () => {
  it.each<[string | null | undefined, string]>([
    [null, "?"],
    [undefined, "?"],
    ["", "?"],
    ["alpha.beta@exemple.fr", "AB"],
    ["alpha-beta_gamma@exemple.fr", "AB"],
    ["alpha@exemple.fr", "AL"],
    ["a@exemple.fr", "A"],
    ["_alpha@exemple.fr", "_A"],
    ["..@exemple.fr", ".."],
    ["@exemple.fr", ""],
    ["jean.dupont", "JD"],
    ["élodie.œuvre@exemple.fr", "ÉŒ"],
    ["😀x.y@exemple.fr", "😀Y"],
  ])("%j → %j", (name, text) => {
    expect(initials(name)).toBe(text);
  });
});

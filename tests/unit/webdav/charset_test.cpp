/*
 * Checks how response bodies become UTF-8 text. decode_body and decode_owned_body take the
 * encoding from a leading byte order mark, else from the Content-Type charset parameter, else
 * UTF-8. charset::encoding_for_label and charset::decode are also driven directly, with one sample
 * per legacy encoding and the error-recovery rules of each decoder. Every table runs through one
 * helper or loop that names the failing row. The last two tests pass decoded text to
 * parse_multistatus, showing that the two steps compose and that the XML declaration's encoding is
 * never read.
 */
#include <gtest/gtest.h>

#include "webdav/charset.h"
#include "webdav/propfind.h"

namespace tolvrane {
namespace {

// The UTF-8 bytes of U+FFFD, which the expectations use for every malformed, undecodable or
// cut-off input sequence.
const std::string kFFFD = "\xEF\xBF\xBD";

// One row of a decoding table. A nullopt content_type means no header at all, which differs from
// an empty one; expected is the UTF-8 text both decoders must return.
struct DecodeCase {
  const char* what;
  std::optional<std::string> content_type;
  std::string body;
  std::string expected;
};

// Both ways of decoding (from a view, and taking the body over) give the same text.
void expect_decoded(const DecodeCase& c) {
  // Tags every failure inside this call with the row's description, so a failing table row can be
  // found.
  SCOPED_TRACE(c.what);
  // The header is passed as a view into c.content_type, which outlives both calls. An absent
  // header stays nullopt rather than becoming an empty view.
  std::optional<std::string_view> type;
  if (c.content_type) type = *c.content_type;
  EXPECT_EQ(decode_body(c.body, type), c.expected);
  // Both entry points must agree, so a change made to only one decoding path shows up here.
  EXPECT_EQ(decode_owned_body(c.body, type), c.expected);
}

// Parameter names and labels match case-insensitively; quotes and the blanks inside them are
// stripped, and earlier parameters are skipped. A header that breaks the syntax is ignored whole
// and the body is read as UTF-8, so a lone 0xE9 byte becomes U+FFFD. Such headers include a
// missing ';', control or non-ASCII bytes, or an unterminated quote. A replacement-encoding label
// turns a non-empty body into one U+FFFD and leaves an empty body empty.
TEST(DecodeBody, ChosenByTheContentType) {
  const DecodeCase cases[] = {
      {"no header", std::nullopt, "abc \xC3\xA9", "abc é"},
      {"quoted utf-8", "text/xml; charset=\"utf-8\"", "\xC3\xA9", "é"},
      {"iso-8859-1 is windows-1252", "application/xml; charset=iso-8859-1", "\xE9\x80\x9F\x92", "é€Ÿ’"},
      {"label case and missing blank", "text/xml;charset=ISO-8859-1", "\xE9", "é"},
      {"quoted label with blanks", "text/xml; charset=\" Latin1 \"", "\xE9", "é"},
      {"tab before the parameter", "text/xml;\tcharset=latin1", "\xE9", "é"},
      {"parameter name case", "text/xml; CharSet=latin1", "\xE9", "é"},
      {"other parameters first", "text/xml; q=1; charset=latin1", "\xE9", "é"},
      {"windows-1252 holes are C1 controls", "text/xml; charset=windows-1252", "\x81\x8D", "\xC2\x81\xC2\x8D"},
      {"us-ascii is windows-1252 too", "text/xml; charset=us-ascii", "\x80", "€"},
      {"latin2", "text/xml; charset=latin2", "\xB1", "ą"},
      {"shift_jis", "text/xml; charset=shift_jis", "\x83\x65\x83\x58\x83\x67.txt", "テスト.txt"},
      {"shift_jis with a broken pair keeps the ASCII", "text/xml; charset=Shift_JIS", "\x83<a/>", kFFFD + "<a/>"},
      {"gbk", "text/xml; charset=gbk", "\xC4\xE3\xBA\xC3", "你好"},
      {"gb2312 is read as gbk", "text/xml; charset=gb2312", "\xC4\xE3\x80", "你€"},
      {"gb18030 four-byte form", "text/xml; charset=gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"big5", "text/xml; charset=big5", "\xA4\xA4", "中"},
      {"euc-kr", "text/xml; charset=euc-kr", "\xC7\xD1", "한"},
      {"euc-jp", "text/xml; charset=euc-jp", "\xA4\xA2", "あ"},
      {"iso-2022-jp", "text/xml; charset=iso-2022-jp", "a\x1B$B$\"\x1B(Bb", "aあb"},
      {"truncated multi-byte at the end", "text/xml; charset=shift_jis", "a\x83", "a" + kFFFD},
      {"unknown label is utf-8", "text/xml; charset=klingon", "\xC3\xA9\xE9", "é" + kFFFD},
      {"no charset parameter", "text/xml", "\xE9", kFFFD},
      {"not a media type", "charset=latin1", "\xE9", kFFFD},
      {"no separator before the parameter", "text/xml charset=latin1", "\xE9", kFFFD},
      {"non-ASCII in the header", "text/xml; charset=latin1\xC3\xA9", "\xE9", kFFFD},
      {"control character in the header", "text/xml; charset=latin1\r", "\xE9", kFFFD},
      {"unterminated quoted value", "text/xml; charset=\"latin1", "\xE9", kFFFD},
      {"utf-16 label without BOM is little-endian", "text/xml; charset=utf-16", std::string("a\0\xE9\0", 4), "aé"},
      {"utf-16be label", "text/xml; charset=utf-16be", std::string("\0a\0\xE9", 4), "aé"},
      {"unpaired surrogate", "text/xml; charset=utf-16le", std::string("\x00\xD8" "a\0", 4), kFFFD + "a"},
      {"lone trail surrogate", "text/xml; charset=utf-16le", std::string("\x00\xDC", 2), kFFFD},
      {"odd byte at the end", "text/xml; charset=utf-16le", std::string("a\0b", 3), "a" + kFFFD},
      {"replacement encoding", "text/xml; charset=iso-2022-kr", "<a/>", kFFFD},
      {"replacement encoding, empty body", "text/xml; charset=replacement", "", ""},
      {"x-user-defined", "text/xml; charset=x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"koi8-u", "text/xml; charset=koi8-u", "\xA4\xAE", "єў"},
  };
  // Each row goes through expect_decoded, which checks both decoders and names the row on failure.
  for (const DecodeCase& c : cases) expect_decoded(c);
}

// A leading byte order mark decides the encoding over any label, including a replacement-encoding
// label. Only the first mark is stripped; a second UTF-8 mark stays in the text.
TEST(DecodeBody, ByteOrderMarkOverridesTheLabel) {
  const DecodeCase cases[] = {
      {"utf-8 BOM over latin1", "text/xml; charset=latin1", "\xEF\xBB\xBF\xC3\xA9", "é"},
      {"utf-16le BOM over utf-8", "text/xml; charset=utf-8", std::string("\xFF\xFE<\0\xE9\0", 6), "<é"},
      {"utf-16be BOM without header", std::nullopt, std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8), "a\U0001F600"},
      {"utf-16be BOM over utf-16le label", "text/xml; charset=utf-16le", std::string("\xFE\xFF\0a", 4), "a"},
      {"BOM over the replacement encoding", "text/xml; charset=hz-gb-2312", "\xEF\xBB\xBF" "ok", "ok"},
      {"only one BOM is removed", std::nullopt, "\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
  };
  for (const DecodeCase& c : cases) expect_decoded(c);
}

// With no header the body is UTF-8. A truncated sequence becomes one U+FFFD, but an encoded
// surrogate, an overlong form or a lead byte beyond U+10FFFF gives one U+FFFD per byte. A NUL byte
// passes through unchanged.
TEST(DecodeBody, MalformedUtf8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3(", kFFFD + "("},
      {"a\xE2\x82", "a" + kFFFD},
      {"\xF0\x9F\x98" "a", kFFFD + "a"},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},  // an encoded surrogate
      {"\xC0\xAF", kFFFD + kFFFD},              // an overlong form
      {"\xF5\x80", kFFFD + kFFFD},
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"\x80", kFFFD},
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Both decoders are checked on each pair, as expect_decoded does for the tables above.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_body(in, std::nullopt), out);
    EXPECT_EQ(decode_owned_body(in, std::nullopt), out);
  }
}

// Labels are trimmed of surrounding white space and matched case-insensitively, and each alias
// maps to one canonical Encoding whose name is checked. Unknown labels, including the empty one
// and one with an inner space, give nullptr.
TEST(Charset, LabelsSelectTheirEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"utf-8", "UTF-8"},
      {" UTF8\t", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"iso-8859-11", "windows-874"},
      {"logical", "ISO-8859-8-I"},
      {"visual", "ISO-8859-8"},
      {"koi8-ru", "KOI8-U"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"mac", "macintosh"},
      {"gb2312", "GBK"},
      {"chinese", "GBK"},
      {"big5-hkscs", "Big5"},
      {"x-sjis", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"windows-949", "EUC-KR"},
      {"hz-gb-2312", "replacement"},
      {"unicode", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"x-user-defined", "x-user-defined"},
  };
  for (const auto& [label, name] : cases) {
    const charset::Encoding* e = charset::encoding_for_label(label);
    // ASSERT ends the test before a null e would be dereferenced below.
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->name, name) << label;
  }
  // Near misses of known labels must not match by prefix or by loose parsing.
  for (const char* unknown : {"", "utf-32", "iso-8859-12", "iso-8859-1x", "latin 1", "utf-7"}) {
    EXPECT_EQ(charset::encoding_for_label(unknown), nullptr) << unknown;
  }
}

// One characteristic byte sequence of every legacy encoding: an encoding left without its table
// would turn these into U+FFFD.
TEST(Charset, EveryLegacyEncodingDecodes) {
  // Each label is paired with a byte sample and the UTF-8 text it must decode to.
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"ibm866", {"\x80", "А"}},
      {"iso-8859-2", {"\xB1", "ą"}},
      {"iso-8859-3", {"\xA1", "Ħ"}},
      {"iso-8859-4", {"\xA1", "Ą"}},
      {"iso-8859-5", {"\xB0", "А"}},
      {"iso-8859-6", {"\xC7", "ا"}},
      {"iso-8859-7", {"\xC1", "Α"}},
      {"iso-8859-8", {"\xE0", "א"}},
      {"iso-8859-8-i", {"\xE0", "א"}},
      {"iso-8859-10", {"\xA1", "Ą"}},
      {"iso-8859-13", {"\xA1", "”"}},
      {"iso-8859-14", {"\xA1", "Ḃ"}},
      {"iso-8859-15", {"\xA4", "€"}},
      {"iso-8859-16", {"\xA1", "Ą"}},
      {"koi8-r", {"\xC1", "а"}},
      {"koi8-u", {"\xA4", "є"}},
      {"macintosh", {"\x80\xDB", "Ä€"}},
      {"windows-874", {"\xA1", "ก"}},
      {"windows-1250", {"\x8A", "Š"}},
      {"windows-1251", {"\xC0", "А"}},
      {"windows-1252", {"\x80", "€"}},
      {"windows-1253", {"\xC1", "Α"}},
      {"windows-1254", {"\xD0", "Ğ"}},
      {"windows-1255", {"\xE0", "א"}},
      {"windows-1256", {"\xC7", "ا"}},
      {"windows-1257", {"\xC0", "Ą"}},
      {"windows-1258", {"\xC3", "Ă"}},
      {"x-mac-cyrillic", {"\x80", "А"}},
      {"gbk", {"\xC4\xE3", "你"}},
      {"gb18030", {"\xC4\xE3", "你"}},
      {"big5", {"\xA4\xA4", "中"}},
      {"euc-jp", {"\xA4\xA2", "あ"}},
      {"iso-2022-jp", {"\x1B$B$\"\x1B(B", "あ"}},
      {"shift_jis", {"\x82\xA0", "あ"}},
      {"euc-kr", {"\xC7\xD1", "한"}},
  };
  for (const auto& [label, sample] : cases) {
    const charset::Encoding* e = charset::encoding_for_label(label);
    ASSERT_NE(e, nullptr) << label;
    // The ASCII prefix "ok " must come through unchanged, and the sample must decode the same
    // after it. This calls charset::decode directly, with no header parsing in between.
    EXPECT_EQ(charset::decode("ok " + sample.first, *e), "ok " + sample.second) << label;
  }
}

// The legacy decoders are the standard's own: its tables (GB18030-2022's mappings included), its
// handling of broken sequences (how many bytes one error takes, which are read again) and
// ISO-2022-JP's escapes.
TEST(Charset, LegacyDecodersReadAsTheStandardSays) {
  // The what field names the rule under test. Example: gb18030 "\x81\x30\x20" starts a four-byte
  // form, and the out-of-range third byte makes one error. The digit '0' and the blank are then
  // read again, giving U+FFFD followed by "0 ".
  const struct {
    const char* what;
    const char* label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"GB18030-2022: a vertical form", "gbk", "\xA6\xD9\xA6\xDA", "\uFE10\uFE12"},
      {"GB18030-2022: an ideograph that left private use", "gb18030", "\xFE\x59", "\u9FB4"},
      {"0xA3 0xA0 is the ideographic space", "gb18030", "\xA3\xA0", "\u3000"},
      {"gb18030: the input ends three bytes into four", "gb18030", "a\x81\x30\x81", "a" + kFFFD},
      {"gb18030: a third byte out of range reads the digit again", "gb18030", "\x81\x30\x20", kFFFD + "0 "},
      {"gb18030: a fourth byte out of range reads the digit and the lead again", "gb18030", "\x81\x30\x81\x20",
       kFFFD + "0" + kFFFD + " "},
      {"gb18030: a four-byte pointer between the ranges", "gb18030", "\x84\x31\xA5\x30", kFFFD},
      {"Big5: the pointers of a letter and its combining mark", "big5", "\x88\x62\x88\x64\x88\xA3\x88\xA5",
       "\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
      {"Big5: an ASCII trail byte is read again", "big5", "\xA1\x20", kFFFD + " "},
      {"EUC-JP: 0x8E with no katakana after it is one error", "euc-jp", "\x8E\xE0", kFFFD},
      {"EUC-JP: half-width katakana", "euc-jp", "\x8E\xB1", "\uFF71"},
      {"EUC-JP: JIS X 0212", "euc-jp", "\x8F\xB0\xA1", "\u4E02"},
      {"Shift_JIS: a trail byte out of range is one error with its lead", "shift_jis", "\x81\xFF", kFFFD},
      {"Shift_JIS: bytes that begin nothing", "shift_jis", "\xA0\xFD\xFE\xFF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"Shift_JIS: the user-defined area is private use", "shift_jis", "\xF0\x40", "\uE000"},
      {"EUC-KR: an ASCII trail byte is read again", "euc-kr", "\xC7\x20", kFFFD + " "},
      {"ISO-2022-JP: half-width katakana", "iso-2022-jp", "\x1B(I\x31\x1B(B", "\uFF71"},
      {"ISO-2022-JP: JIS X 0201 Roman", "iso-2022-jp", "\x1B(Ja\\~\x1B(B", "a\u00A5\u203E"},
      {"ISO-2022-JP: two escapes with nothing between", "iso-2022-jp", "\x1B(B\x1B(Ba", kFFFD + "a"},
      {"ISO-2022-JP: an unknown escape is read again as text", "iso-2022-jp", "\x1B(Zab", kFFFD + "(Zab"},
      {"ISO-2022-JP: shift bytes are errors", "iso-2022-jp", "a\x0E\x0F" "b", "a" + kFFFD + kFFFD + "b"},
      {"ISO-2022-JP: an escape at the end", "iso-2022-jp", "a\x1B", "a" + kFFFD},
      {"ISO-2022-JP: the input ends after a lead byte", "iso-2022-jp", "\x1B$B\x24", kFFFD},
      {"ISO-2022-JP: an escape after a lead byte", "iso-2022-jp", "\x1B$B\x24\x1B(Bz", kFFFD + "z"},
      {"UTF-16LE: a lead surrogate and one odd byte are one error", "utf-16le", std::string("a\0\x00\xD8" "b", 5),
       "a" + kFFFD},
      {"UTF-16BE: a lead surrogate and one odd byte are one error", "utf-16be", std::string("\xD8\x00\x61", 3), kFFFD},
      {"UTF-16LE: a lead surrogate at the end", "utf-16le", std::string("\x00\xD8", 2), kFFFD},
  };
  // Labels are looked up first; the ASSERT stops the test on an unknown label before
  // dereferencing.
  for (const auto& c : cases) {
    const charset::Encoding* e = charset::encoding_for_label(c.label);
    ASSERT_NE(e, nullptr) << c.label;
    EXPECT_EQ(charset::decode(c.bytes, *e), c.expected) << c.what;
  }
}

// The body is ISO-8859-1 bytes. The href holds percent-escaped UTF-8, while the displayname holds
// raw single-byte characters.
TEST(Charset, ReadsDecodedAnswersInTheReader) {
  // A latin1 answer as a legacy server would send it, through both steps.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
      "<D:href>/r%C3%A9sum%C3%A9</D:href><D:displayname>R\xE9sum\xE9 \x80</D:displayname></D:response>"
      "</D:multistatus>";
  // The header names ISO-8859-1, which is read as windows-1252, so the 0x80 byte becomes € before
  // the XML reader sees the text.
  const auto r = parse_multistatus(decode_body(body, std::string_view("text/xml; charset=ISO-8859-1")));
  ASSERT_TRUE(r.ok()) << r.error().debug();
  ASSERT_EQ(r->size(), 1u);
  // The path comes from percent-decoding the href, which was already ASCII; the name comes from
  // the charset conversion.
  EXPECT_EQ((*r)[0].path, "/résumé");
  EXPECT_EQ((*r)[0].name, "Résumé €");
}

// The header and the declaration both name other encodings, and neither may win over the byte
// order mark.
TEST(Charset, TheXmlDeclarationIsNotConsulted) {
  // UTF-16 with a BOM, although the declaration says utf-8 and the header says latin1.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><m><response><href>/caf\u00e9</href></response></m>";
  // The text starts with U+FEFF, which becomes the byte order mark once written little-endian.
  std::u16string units = u"\uFEFF";
  // Every character here lies in the Basic Multilingual Plane, so each char32_t fits in one
  // char16_t unit without surrogates.
  for (const char32_t c : std::u32string(U"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                          U"<m><response><href>/caf\u00e9</href></response></m>")) {
    units.push_back(static_cast<char16_t>(c));
  }
  std::string body;
  // Each unit is written low byte first, which is UTF-16LE.
  for (const char16_t u : units) {
    body.push_back(static_cast<char>(u & 0xFF));
    body.push_back(static_cast<char>(u >> 8));
  }
  const std::string text = decode_body(body, std::string_view("text/xml; charset=latin1"));
  // The mark is stripped and the rest decoded as UTF-16LE, giving back exactly the UTF-8 string
  // built above.
  EXPECT_EQ(text, xml);
  const auto r = parse_multistatus(text);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, "/café");
}

}  // namespace
}  // namespace tolvrane

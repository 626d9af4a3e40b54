#include <gtest/gtest.h>

#include "webdav/charset.h"
#include "webdav/propfind.h"

namespace tolvrane {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* what;
  std::optional<std::string> content_type;
  std::string body;
  std::string expected;
};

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
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content_type) {
      EXPECT_EQ(decode_body(c.body, std::string_view(*c.content_type)), c.expected);
    } else {
      EXPECT_EQ(decode_body(c.body, std::nullopt), c.expected);
    }
  }
}

TEST(DecodeBody, ByteOrderMarkOverridesTheLabel) {
  const DecodeCase cases[] = {
      {"utf-8 BOM over latin1", "text/xml; charset=latin1", "\xEF\xBB\xBF\xC3\xA9", "é"},
      {"utf-16le BOM over utf-8", "text/xml; charset=utf-8", std::string("\xFF\xFE<\0\xE9\0", 6), "<é"},
      {"utf-16be BOM without header", std::nullopt, std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8), "a\U0001F600"},
      {"utf-16be BOM over utf-16le label", "text/xml; charset=utf-16le", std::string("\xFE\xFF\0a", 4), "a"},
      {"BOM over the replacement encoding", "text/xml; charset=hz-gb-2312", "\xEF\xBB\xBF" "ok", "ok"},
      {"only one BOM is removed", std::nullopt, "\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content_type) {
      EXPECT_EQ(decode_body(c.body, std::string_view(*c.content_type)), c.expected);
    } else {
      EXPECT_EQ(decode_body(c.body, std::nullopt), c.expected);
    }
  }
}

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
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_body(in, std::nullopt), out);
}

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
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->name, name) << label;
  }
  for (const char* unknown : {"", "utf-32", "iso-8859-12", "iso-8859-1x", "latin 1", "utf-7"}) {
    EXPECT_EQ(charset::encoding_for_label(unknown), nullptr) << unknown;
  }
}

// One characteristic byte sequence of every legacy encoding: a converter name that this system
// does not know would turn these into U+FFFD.
TEST(Charset, EveryLegacyEncodingDecodes) {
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
    EXPECT_EQ(charset::decode("ok " + sample.first, *e), "ok " + sample.second) << label;
  }
}

TEST(Charset, ReadsDecodedAnswersInTheReader) {
  // A latin1 answer as a legacy server would send it, through both steps.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
      "<D:href>/r%C3%A9sum%C3%A9</D:href><D:displayname>R\xE9sum\xE9 \x80</D:displayname></D:response>"
      "</D:multistatus>";
  const auto r = parse_multistatus(decode_body(body, std::string_view("text/xml; charset=ISO-8859-1")));
  ASSERT_TRUE(r.ok()) << r.error().debug();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, "/résumé");
  EXPECT_EQ((*r)[0].name, "Résumé €");
}

TEST(Charset, TheXmlDeclarationIsNotConsulted) {
  // UTF-16 with a BOM, although the declaration says utf-8 and the header says latin1.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><m><response><href>/caf\u00e9</href></response></m>";
  std::u16string units = u"\uFEFF";
  for (const char32_t c : std::u32string(U"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                          U"<m><response><href>/caf\u00e9</href></response></m>")) {
    units.push_back(static_cast<char16_t>(c));
  }
  std::string body;
  for (const char16_t u : units) {
    body.push_back(static_cast<char>(u & 0xFF));
    body.push_back(static_cast<char>(u >> 8));
  }
  const std::string text = decode_body(body, std::string_view("text/xml; charset=latin1"));
  EXPECT_EQ(text, xml);
  const auto r = parse_multistatus(text);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, "/café");
}

}  // namespace
}  // namespace tolvrane

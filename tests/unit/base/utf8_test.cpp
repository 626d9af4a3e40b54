/*
 * Checks the UTF-8 helpers against fixed byte strings. Sanitizing puts one replacement character
 * in for each maximal ill-formed subpart, so a truncated sequence costs one replacement while each
 * byte that cannot start or continue a sequence costs one of its own. Single code points must
 * survive an encode and a decode. Trimming removes Unicode white space but keeps malformed bytes,
 * and a byte-limited prefix must not split a character.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace tolvrane {
namespace {

// R is U+FFFD, the replacement character, in its three UTF-8 bytes.
constexpr const char* R = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndReplacementByMaximalSubpart) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string sanitized;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii, longer than eight bytes", true, "plain ascii, longer than eight bytes"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"caf\xE9", false, std::string("caf") + R},
      {"\xF0\x9F\x98", false, R},                                // truncated: one replacement
      {"\xC0\xAF", false, std::string(R) + R},                   // overlong lead refused alone
      {"\xE0\x80\x80", false, std::string(R) + R + R},           // overlong 3-byte form
      {"\xED\xA0\x80", false, std::string(R) + R + R},           // a surrogate
      {"\xF4\x90\x80\x80", false, std::string(R) + R + R + R},   // above U+10FFFF
      {"a\xE2\x82z", false, std::string("a") + R + "z"},         // cut short by an ASCII byte
      {"\x80\x80", false, std::string(R) + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8::valid(c.bytes), c.valid);
    EXPECT_EQ(utf8::sanitized(c.bytes), c.sanitized);
    // Whatever the input, the sanitized text must itself pass the validity check.
    EXPECT_TRUE(utf8::valid(utf8::sanitized(c.bytes)));
  }
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    utf8::append(cp, text);
    std::size_t pos = 0;
    char32_t back = 0;
    ASSERT_TRUE(utf8::next(text, pos, back));
    EXPECT_EQ(back, cp);
    EXPECT_EQ(pos, text.size());
  }
  // Decoding starts at index 1, on an invalid byte: next returns false and leaves pos where it
  // was.
  std::size_t pos = 1;
  char32_t c = 0;
  EXPECT_FALSE(utf8::next("a\xFF", pos, c));
  EXPECT_EQ(pos, 1u);
}

TEST(Utf8, WhiteSpaceTrimmingAndBlankTexts) {
  EXPECT_EQ(utf8::trim_white_space(" \t\xC2\xA0PC-Compta\xE3\x80\x80\n"), "PC-Compta");
  EXPECT_EQ(utf8::trim_white_space("\xE2\x80\xAF a b \xE2\x80\xA8"), "a b");
  EXPECT_EQ(utf8::trim_white_space(" \xFF "), "\xFF");  // a malformed byte is kept, not trimmed
  EXPECT_EQ(utf8::trim_white_space(" \xC2\x85 "), "");
  EXPECT_TRUE(utf8::blank(""));
  EXPECT_TRUE(utf8::blank(" \xC2\xA0\t"));
  EXPECT_FALSE(utf8::blank(" x "));
  EXPECT_FALSE(utf8::blank(" \xFF"));
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view kept;
  };
  // The limit counts bytes. When it falls inside a character, that character is left out whole: a
  // limit of 2 on "a" followed by the two-byte é keeps only "a".
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},              // é cut after its first byte: left out whole
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x93\x81x", 3, ""},     // a four-byte character with nothing before it
      {"\xF0\x9F\x93\x81x", 4, "\xF0\x9F\x93\x81"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::prefix(c.text, c.limit), c.kept) << c.text << " / " << c.limit;
  }
}

}  // namespace
}  // namespace tolvrane

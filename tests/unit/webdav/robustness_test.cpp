// Damaged answers never crash the reader or the decoder: every result is entries or Protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "paths.h"
#include "webdav/charset.h"
#include "webdav/propfind.h"
#include "utf8.h"

namespace tolvrane {
namespace {

std::string apache_answer() {
  std::ifstream in(test::source_dir() / "tests/fixtures/multistatus/apache_zone_under_dav.xml", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepts any successful parse unchecked; a failure must be of kind Protocol and its message must
// fit on one line.
void expect_entries_or_protocol(const std::string& text) {
  const auto r = parse_multistatus(text, "/dav");
  if (!r.ok()) {
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos);
  }
}

TEST(Robustness, EveryTruncationOfARealAnswer) {
  const std::string text = apache_answer();
  ASSERT_FALSE(text.empty());
  const auto full = parse_multistatus(text, "/dav");
  ASSERT_TRUE(full.ok());
  // Entry count of the last prefix that parsed; each later successful prefix may only keep or grow
  // it.
  std::size_t complete = 0;
  // The bound is inclusive, so both the empty prefix and the whole text are tried.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const auto r = parse_multistatus(text.substr(0, n), "/dav");
    if (r.ok()) {
      // Only complete responses count: the entries of a cut answer are the first ones of the whole.
      ASSERT_LE(r->size(), full->size());
      EXPECT_GE(r->size(), complete);
      // Entries from a cut answer must match the leading entries of the full parse; the failing
      // length n is printed.
      EXPECT_TRUE(std::equal(r->begin(), r->end(), full->begin())) << n;
      complete = r->size();
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    }
  }
  // The full text is the last prefix tried and it parses, so this checks that the fixture yields
  // three entries.
  EXPECT_EQ(complete, 3u);
}

TEST(Robustness, RandomlyDamagedAnswers) {
  const std::string text = apache_answer();
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20261216);
  // The size minus one leaves out the literal's terminating NUL, while the explicit zero byte
  // stays pickable.
  const char alphabet[] = "<>/&;#x:!?[]-\"' \n%\xC3\xA9\xFF\x00";
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = text;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0:
          damaged[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          damaged.erase(at, 1 + rng() % 8);
          break;
        default:
          damaged.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
      }
      // Keeps the text non-empty so the next modulo by its size never divides by zero.
      if (damaged.empty()) damaged = "<";
    }
    expect_entries_or_protocol(damaged);
  }
}

TEST(Robustness, RandomBytesInEveryEncoding) {
  const char* labels[] = {"utf-8",   "utf-16le",  "utf-16be",    "windows-1252", "windows-1255", "koi8-u",
                          "gbk",     "gb18030",   "big5",        "euc-jp",       "iso-2022-jp",  "shift_jis",
                          "euc-kr",  "replacement", "x-user-defined", "x-mac-cyrillic"};
  std::mt19937 rng(7);
  for (const char* label : labels) {
    const std::string content_type = std::string("text/xml; charset=") + label;
    for (int round = 0; round < 200; ++round) {
      // Lengths run from 0 to 63 bytes, so empty bodies are covered too.
      std::string bytes(rng() % 64, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const std::string text = decode_body(bytes, std::string_view(content_type));
      // Whatever the label and bytes, the decoded text must be valid UTF-8 before it reaches the
      // parser.
      EXPECT_TRUE(utf8::valid(text)) << label;
      expect_entries_or_protocol(text);
    }
  }
}

}  // namespace
}  // namespace tolvrane

// The legacy decoders against the Encoding Standard's index data, pointer by pointer: every
// pointer of every index is written as the bytes that name it and decoded, through each encoding
// that reads that index. The data is read here on its own (the package's indexes.json and the
// standard's later changes), not through the generated tables.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "utf8.h"
#include "webdav/charset.h"

namespace tolvrane {
namespace {

using nlohmann::json;

// Reads the whole file as bytes.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The indexes as the standard gives them today: the package's data, then the entries changed
// since (pointer, code point, the code point it replaces).
const json& indexes() {
  // Built once, on first use, and kept for every test.
  static const json data = [] {
    const std::string script = read_all(TOLVRANE_CHARSET_INDEXES);
    // The index file is a script assigning an object; the JSON runs from the first { after the
    // assignment through the last closing brace, leaving out the semicolon after it.
    const std::size_t start = script.find('{', script.find("\"encoding-indexes\"] ="));
    const std::size_t end = script.rfind("\n};");
    json d = json::parse(script.substr(start, end + 2 - start));
    std::istringstream lines(read_all(TOLVRANE_CHARSET_CHANGES));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string pointer, code_point, replaced;
      // Lines with fewer than three fields, or starting with #, are skipped.
      if (!(fields >> pointer >> code_point >> replaced) || pointer.starts_with("#")) continue;
      // Changes apply to the gb18030 index only, at the given pointer.
      json& entry = d["gb18030"][std::stoul(pointer)];
      // The entry must still hold the code point the change replaces, so a change that no longer
      // fits the data is reported.
      EXPECT_EQ(entry.get<unsigned long>(), std::stoul(replaced, nullptr, 16)) << line;
      // Code points are read as hexadecimal.
      entry = std::stoul(code_point, nullptr, 16);
    }
    return d;
  }();
  return data;
}

std::string text_of(std::initializer_list<char32_t> code_points) {
  std::string out;
  for (const char32_t c : code_points) utf8::append(c, out);
  return out;
}

// The UTF-8 encoding of the replacement character.
const std::string kFFFD(utf8::kReplacement);

// Each value is taken as one byte.
std::string bytes_of(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (const unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Collects the pointers whose bytes decode otherwise than expected, and tells the first few.
class Mismatches {
 public:
  explicit Mismatches(std::string what) : what_(std::move(what)) {}
  // Reporting in the destructor gives one failure per encoding, with the count and the first five
  // mismatches.
  ~Mismatches() { EXPECT_EQ(count_, 0u) << what_ << ": " << count_ << " pointers decode otherwise" << first_; }
  void check(std::size_t pointer, const std::string& bytes, const std::string& got, const std::string& expected) {
    if (got == expected) return;
    // Only the first five are described, with their bytes in hex.
    if (++count_ <= 5) {
      std::string hex;
      for (const char c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, " %02X", static_cast<unsigned char>(c));
        hex += buf;
      }
      first_ += "\n  pointer " + std::to_string(pointer) + ", bytes" + hex + ": got " +
                testing::PrintToString(got) + ", expected " + testing::PrintToString(expected);
    }
  }
  std::size_t checked = 0;

 private:
  std::string what_;
  std::size_t count_ = 0;
  std::string first_;
};

std::string decode(const char* label, const std::string& bytes) {
  // Looked up once per label: a million sequences go through here.
  static std::map<std::string, const charset::Encoding*> known;
  // try_emplace tells whether the label is new; only then is it looked up, so a failed lookup is
  // remembered as null too.
  auto [it, added] = known.try_emplace(label, nullptr);
  if (added) it->second = charset::encoding_for_label(label);
  EXPECT_NE(it->second, nullptr) << label;
  // An unknown label has already failed the test; an empty string keeps the caller going.
  return it->second == nullptr ? std::string() : charset::decode(bytes, *it->second);
}

// What a two-byte sequence without a code point decodes to: one error, and a trail byte that is
// ASCII read again on its own.
std::string error_then(unsigned trail) {
  // For example, trail 0x41 gives the replacement character then "A"; trail 0xA1 gives the
  // replacement character alone.
  return trail < 0x80 ? kFFFD + static_cast<char>(trail) : kFFFD;
}

std::string expected_of(const json& entry, unsigned trail) {
  // A null entry has no code point and decodes as an error; otherwise it is the one code point.
  return entry.is_null() ? error_then(trail) : text_of({entry.get<char32_t>()});
}

TEST(CharsetIndexes, SingleByteEncodingsDecodeEveryByteAsTheirIndex) {
  // label -> index (ISO-8859-8-I reads the index of ISO-8859-8).
  const std::pair<const char*, const char*> encodings[] = {
      {"ibm866", "ibm866"},           {"iso-8859-2", "iso-8859-2"},   {"iso-8859-3", "iso-8859-3"},
      {"iso-8859-4", "iso-8859-4"},   {"iso-8859-5", "iso-8859-5"},   {"iso-8859-6", "iso-8859-6"},
      {"iso-8859-7", "iso-8859-7"},   {"iso-8859-8", "iso-8859-8"},   {"iso-8859-8-i", "iso-8859-8"},
      {"iso-8859-10", "iso-8859-10"}, {"iso-8859-13", "iso-8859-13"}, {"iso-8859-14", "iso-8859-14"},
      {"iso-8859-15", "iso-8859-15"}, {"iso-8859-16", "iso-8859-16"}, {"koi8-r", "koi8-r"},
      {"koi8-u", "koi8-u"},           {"macintosh", "macintosh"},     {"windows-874", "windows-874"},
      {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
      {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
      {"x-mac-cyrillic", "x-mac-cyrillic"},
  };
  for (const auto& [label, name] : encodings) {
    const json& index = indexes().at(name);
    // A single-byte index covers the bytes 0x80 to 0xFF, one entry each.
    ASSERT_EQ(index.size(), 128u) << name;
    Mismatches m(label);
    for (unsigned pointer = 0; pointer < 128; ++pointer) {
      const std::string bytes = bytes_of({0x80 + pointer});
      const json& entry = index[pointer];
      // Here a null entry is one replacement character, with no trail byte to read again.
      m.check(pointer, bytes, decode(label, bytes), entry.is_null() ? kFFFD : text_of({entry.get<char32_t>()}));
    }
    // And the ASCII half is ASCII.
    std::string ascii;
    // Every byte below 0x80 must decode to itself.
    for (int b = 0; b < 0x80; ++b) ascii.push_back(static_cast<char>(b));
    EXPECT_EQ(decode(label, ascii), ascii) << label;
  }
}

TEST(CharsetIndexes, Jis0208ThroughShiftJisEucJpAndIso2022Jp) {
  const json& index = indexes().at("jis0208");
  Mismatches sjis("Shift_JIS"), euc("EUC-JP"), iso("ISO-2022-JP");
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    // 188 trails per lead. Leads below 0x1F start at 0x81, the rest at 0xC1; trails below 0x3F
    // start at 0x40, the rest at 0x41, skipping 0x7F. Pointer 0 is 81 40; pointer 5828 (lead 0x1F)
    // is E0 40.
    const unsigned lead = static_cast<unsigned>(pointer / 188);
    const unsigned trail = static_cast<unsigned>(pointer % 188);
    const unsigned b1 = lead + (lead < 0x1F ? 0x81 : 0xC1);
    const unsigned b2 = trail + (trail < 0x3F ? 0x40 : 0x41);
    const std::string bytes = bytes_of({b1, b2});
    // Shift_JIS's user-defined area is private use, whatever the index says there.
    const std::string expected = pointer >= 8836 && pointer <= 10715
                                     ? text_of({static_cast<char32_t>(0xE000 - 8836 + pointer)})
                                     : expected_of(index[pointer], b2);
    sjis.check(pointer, bytes, decode("shift_jis", bytes), expected);
    // EUC-JP and ISO-2022-JP reach only the 94 by 94 rows and cells.
    if (pointer < 94 * 94) {
      const unsigned r = static_cast<unsigned>(pointer / 94);
      const unsigned c = static_cast<unsigned>(pointer % 94);
      // Row and cell each start at 0xA1, so pointer 0 is A1 A1; a null entry's trail is never
      // ASCII, so it is one error.
      const std::string e = bytes_of({r + 0xA1, c + 0xA1});
      euc.check(pointer, e, decode("euc-jp", e), expected_of(index[pointer], 0xA1));
      // Escape sequences switch to JIS X 0208 and back to ASCII around the two bytes, which start
      // at 0x21.
      const std::string j = "\x1B$B" + bytes_of({r + 0x21, c + 0x21}) + "\x1B(B";
      // In ISO-2022-JP a missing code point is one replacement character, the trail byte not read
      // again.
      iso.check(pointer, j, decode("iso-2022-jp", j), index[pointer].is_null() ? kFFFD : expected_of(index[pointer], 0));
    }
  }
}

TEST(CharsetIndexes, Jis0212ThroughEucJp) {
  const json& index = indexes().at("jis0212");
  Mismatches m("EUC-JP (JIS X 0212)");
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    const unsigned r = static_cast<unsigned>(pointer / 94);
    const unsigned c = static_cast<unsigned>(pointer % 94);
    // 0x8F comes before a JIS X 0212 row and cell, each from 0xA1.
    const std::string bytes = bytes_of({0x8F, r + 0xA1, c + 0xA1});
    m.check(pointer, bytes, decode("euc-jp", bytes), expected_of(index[pointer], 0xA1));
  }
}

TEST(CharsetIndexes, EucKr) {
  const json& index = indexes().at("euc-kr");
  Mismatches m("EUC-KR");
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    // 190 trails per lead, bytes from 0x81 and 0x41: pointer 190 is 82 41.
    const unsigned b1 = static_cast<unsigned>(pointer / 190) + 0x81;
    const unsigned b2 = static_cast<unsigned>(pointer % 190) + 0x41;
    const std::string bytes = bytes_of({b1, b2});
    m.check(pointer, bytes, decode("euc-kr", bytes), expected_of(index[pointer], b2));
  }
}

TEST(CharsetIndexes, Big5WithItsFourPairs) {
  const json& index = indexes().at("big5");
  Mismatches m("Big5");
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    const unsigned b1 = static_cast<unsigned>(pointer / 157) + 0x81;
    const unsigned t = static_cast<unsigned>(pointer % 157);
    // 157 trails per lead: below 0x3F they start at 0x40, the rest at 0x62, so trail 0x3F is byte
    // 0xA1.
    const unsigned b2 = t + (t < 0x3F ? 0x40 : 0x62);
    const std::string bytes = bytes_of({b1, b2});
    std::string expected;
    // These four pointers decode to two code points each, whatever the index holds there; pointer
    // 1133 = 7 × 157 + 34 is 88 62.
    switch (pointer) {
      case 1133: expected = text_of({0x00CA, 0x0304}); break;
      case 1135: expected = text_of({0x00CA, 0x030C}); break;
      case 1164: expected = text_of({0x00EA, 0x0304}); break;
      case 1166: expected = text_of({0x00EA, 0x030C}); break;
      default: expected = expected_of(index[pointer], b2);
    }
    m.check(pointer, bytes, decode("big5", bytes), expected);
  }
}

TEST(CharsetIndexes, Gb18030TwoBytesThroughGbkAndGb18030) {
  const json& index = indexes().at("gb18030");
  // GBK must decode these two-byte sequences as GB18030 does, so both labels are checked against
  // one index.
  for (const char* label : {"gbk", "gb18030"}) {
    Mismatches m(label);
    for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
      const unsigned b1 = static_cast<unsigned>(pointer / 190) + 0x81;
      const unsigned t = static_cast<unsigned>(pointer % 190);
      // Same layout as EUC-KR but the trail skips 0x7F: t 0x3F gives 0x80.
      const unsigned b2 = t + (t < 0x3F ? 0x40 : 0x41);
      const std::string bytes = bytes_of({b1, b2});
      m.check(pointer, bytes, decode(label, bytes), expected_of(index[pointer], b2));
    }
  }
}

// The four-byte sequences: every pointer of both ranges that have code points, by the ranges
// index as the standard reads it, and the pointers just outside them.
TEST(CharsetIndexes, Gb18030FourBytesByTheRangesIndex) {
  const json& ranges = indexes().at("gb18030-ranges");
  ASSERT_FALSE(ranges.empty());
  const auto expected_code_point = [&](std::uint32_t pointer) -> std::optional<char32_t> {
    // No code point for pointers strictly between 39419 and 189000, or above 1237575.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
    // Pointer 7457 is answered directly rather than from the ranges.
    if (pointer == 7457) return 0xE7C7;
    std::uint32_t offset = 0;
    char32_t base = 0;
    // Takes the last range starting at or below the pointer; the code point is that range's base
    // plus the distance from its start.
    for (const json& r : ranges) {
      if (r[0].get<std::uint32_t>() > pointer) break;
      offset = r[0].get<std::uint32_t>();
      base = r[1].get<char32_t>();
    }
    return base + pointer - offset;
  };
  const auto bytes_for = [](std::uint32_t p) {
    // Under the lead come 10, 126 and 10 values: pointer 0 is 81 30 81 30, pointer 12600 is 82 30
    // 81 30.
    return bytes_of({p / 12600 + 0x81, p / 1260 % 10 + 0x30, p / 10 % 126 + 0x81, p % 10 + 0x30});
  };
  // GBK must decode four-byte sequences as GB18030 does.
  for (const char* label : {"gb18030", "gbk"}) {
    Mismatches m(label);
    const auto check = [&](std::uint32_t pointer) {
      const std::string bytes = bytes_for(pointer);
      const auto c = expected_code_point(pointer);
      m.check(pointer, bytes, decode(label, bytes), c ? text_of({*c}) : kFFFD);
    };
    // Each loop runs one pointer past the ranges with code points, to 39420, from 188999 and to
    // 1237576, so those first pointers outside must decode as errors.
    for (std::uint32_t pointer = 0; pointer <= 39420; ++pointer) check(pointer);
    for (std::uint32_t pointer = 188999; pointer <= 1237576; ++pointer) check(pointer);
    // The last pointer that four bytes can hold.
    check(125 * 12600 + 9 * 1260 + 125 * 10 + 9);
  }
}

}  // namespace
}  // namespace tolvrane

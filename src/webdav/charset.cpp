/*
 * Turns an answer's body bytes, together with its Content-Type, into UTF-8 text. The charset
 * parameter is parsed out of the media type, its label is looked up in a label table, and each
 * label maps to one encoding entry tagged with a family. `decode` dispatches on that family to
 * UTF-8 sanitizing, UTF-16, a single-byte table, one of the multi-byte decoders, or the
 * replacement and user-defined rules. `body_encoding` lets a byte-order mark win over the label
 * and falls back to UTF-8 when no label is usable. Every decoding error becomes one U+FFFD, so
 * decoding never fails.
 */
#include "webdav/charset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "ascii.h"
#include "utf8.h"
#include "webdav/charset_tables.h"

namespace tolvrane::charset {

namespace {

// The encodings, in the order of the standard's table.
enum Id : int {
  // Each Id indexes kEncodings and is also stored in that entry, so the enum order and the array
  // order must stay identical.
  kUtf8,
  kIbm866,
  kIso8859_2,
  kIso8859_3,
  kIso8859_4,
  kIso8859_5,
  kIso8859_6,
  kIso8859_7,
  kIso8859_8,
  kIso8859_8I,
  kIso8859_10,
  kIso8859_13,
  kIso8859_14,
  kIso8859_15,
  kIso8859_16,
  kKoi8R,
  kKoi8U,
  kMacintosh,
  kWindows874,
  kWindows1250,
  kWindows1251,
  kWindows1252,
  kWindows1253,
  kWindows1254,
  kWindows1255,
  kWindows1256,
  kWindows1257,
  kWindows1258,
  kXMacCyrillic,
  kGbk,
  kGb18030,
  kBig5,
  kEucJp,
  kIso2022Jp,
  kShiftJis,
  kEucKr,
  kReplacement,
  kUtf16Be,
  kUtf16Le,
  kXUserDefined,
  // Sizes kEncodings, so adding an encoding means adding both an Id and an entry.
  kEncodingCount,
};

namespace t = tables;

// Each entry holds a name, a family, the table for bytes 0x80–0xFF (null outside the single-byte
// family) and its own Id. ISO-8859-8 and ISO-8859-8-I share one table and differ only by Id.
constexpr std::array<Encoding, kEncodingCount> kEncodings = {{
    {"UTF-8", Family::Utf8, nullptr, kUtf8},
    {"IBM866", Family::SingleByte, t::kIndex_ibm866, kIbm866},
    {"ISO-8859-2", Family::SingleByte, t::kIndex_iso_8859_2, kIso8859_2},
    {"ISO-8859-3", Family::SingleByte, t::kIndex_iso_8859_3, kIso8859_3},
    {"ISO-8859-4", Family::SingleByte, t::kIndex_iso_8859_4, kIso8859_4},
    {"ISO-8859-5", Family::SingleByte, t::kIndex_iso_8859_5, kIso8859_5},
    {"ISO-8859-6", Family::SingleByte, t::kIndex_iso_8859_6, kIso8859_6},
    {"ISO-8859-7", Family::SingleByte, t::kIndex_iso_8859_7, kIso8859_7},
    {"ISO-8859-8", Family::SingleByte, t::kIndex_iso_8859_8, kIso8859_8},
    {"ISO-8859-8-I", Family::SingleByte, t::kIndex_iso_8859_8, kIso8859_8I},
    {"ISO-8859-10", Family::SingleByte, t::kIndex_iso_8859_10, kIso8859_10},
    {"ISO-8859-13", Family::SingleByte, t::kIndex_iso_8859_13, kIso8859_13},
    {"ISO-8859-14", Family::SingleByte, t::kIndex_iso_8859_14, kIso8859_14},
    {"ISO-8859-15", Family::SingleByte, t::kIndex_iso_8859_15, kIso8859_15},
    {"ISO-8859-16", Family::SingleByte, t::kIndex_iso_8859_16, kIso8859_16},
    {"KOI8-R", Family::SingleByte, t::kIndex_koi8_r, kKoi8R},
    {"KOI8-U", Family::SingleByte, t::kIndex_koi8_u, kKoi8U},
    {"macintosh", Family::SingleByte, t::kIndex_macintosh, kMacintosh},
    {"windows-874", Family::SingleByte, t::kIndex_windows_874, kWindows874},
    {"windows-1250", Family::SingleByte, t::kIndex_windows_1250, kWindows1250},
    {"windows-1251", Family::SingleByte, t::kIndex_windows_1251, kWindows1251},
    {"windows-1252", Family::SingleByte, t::kIndex_windows_1252, kWindows1252},
    {"windows-1253", Family::SingleByte, t::kIndex_windows_1253, kWindows1253},
    {"windows-1254", Family::SingleByte, t::kIndex_windows_1254, kWindows1254},
    {"windows-1255", Family::SingleByte, t::kIndex_windows_1255, kWindows1255},
    {"windows-1256", Family::SingleByte, t::kIndex_windows_1256, kWindows1256},
    {"windows-1257", Family::SingleByte, t::kIndex_windows_1257, kWindows1257},
    {"windows-1258", Family::SingleByte, t::kIndex_windows_1258, kWindows1258},
    {"x-mac-cyrillic", Family::SingleByte, t::kIndex_x_mac_cyrillic, kXMacCyrillic},
    {"GBK", Family::MultiByte, nullptr, kGbk},
    {"gb18030", Family::MultiByte, nullptr, kGb18030},
    {"Big5", Family::MultiByte, nullptr, kBig5},
    {"EUC-JP", Family::MultiByte, nullptr, kEucJp},
    {"ISO-2022-JP", Family::MultiByte, nullptr, kIso2022Jp},
    {"Shift_JIS", Family::MultiByte, nullptr, kShiftJis},
    {"EUC-KR", Family::MultiByte, nullptr, kEucKr},
    {"replacement", Family::Replacement, nullptr, kReplacement},
    {"UTF-16BE", Family::Utf16Be, nullptr, kUtf16Be},
    {"UTF-16LE", Family::Utf16Le, nullptr, kUtf16Le},
    {"x-user-defined", Family::UserDefined, nullptr, kXUserDefined},
}};

// Maps one lower-case label to its encoding's Id, and so to its place in kEncodings.
struct Label {
  std::string_view label;
  Id id;
};

// Every label of the standard, lower-case.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8}, {"utf-8", kUtf8},
    {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},

    {"866", kIbm866}, {"cp866", kIbm866}, {"csibm866", kIbm866}, {"ibm866", kIbm866},

    {"csisolatin2", kIso8859_2}, {"iso-8859-2", kIso8859_2}, {"iso-ir-101", kIso8859_2},
    {"iso8859-2", kIso8859_2}, {"iso88592", kIso8859_2}, {"iso_8859-2", kIso8859_2},
    {"iso_8859-2:1987", kIso8859_2}, {"l2", kIso8859_2}, {"latin2", kIso8859_2},

    {"csisolatin3", kIso8859_3}, {"iso-8859-3", kIso8859_3}, {"iso-ir-109", kIso8859_3},
    {"iso8859-3", kIso8859_3}, {"iso88593", kIso8859_3}, {"iso_8859-3", kIso8859_3},
    {"iso_8859-3:1988", kIso8859_3}, {"l3", kIso8859_3}, {"latin3", kIso8859_3},

    {"csisolatin4", kIso8859_4}, {"iso-8859-4", kIso8859_4}, {"iso-ir-110", kIso8859_4},
    {"iso8859-4", kIso8859_4}, {"iso88594", kIso8859_4}, {"iso_8859-4", kIso8859_4},
    {"iso_8859-4:1988", kIso8859_4}, {"l4", kIso8859_4}, {"latin4", kIso8859_4},

    {"csisolatincyrillic", kIso8859_5}, {"cyrillic", kIso8859_5}, {"iso-8859-5", kIso8859_5},
    {"iso-ir-144", kIso8859_5}, {"iso8859-5", kIso8859_5}, {"iso88595", kIso8859_5},
    {"iso_8859-5", kIso8859_5}, {"iso_8859-5:1988", kIso8859_5},

    {"arabic", kIso8859_6}, {"asmo-708", kIso8859_6}, {"csiso88596e", kIso8859_6}, {"csiso88596i", kIso8859_6},
    {"csisolatinarabic", kIso8859_6}, {"ecma-114", kIso8859_6}, {"iso-8859-6", kIso8859_6},
    {"iso-8859-6-e", kIso8859_6}, {"iso-8859-6-i", kIso8859_6}, {"iso-ir-127", kIso8859_6},
    {"iso8859-6", kIso8859_6}, {"iso88596", kIso8859_6}, {"iso_8859-6", kIso8859_6},
    {"iso_8859-6:1987", kIso8859_6},

    {"csisolatingreek", kIso8859_7}, {"ecma-118", kIso8859_7}, {"elot_928", kIso8859_7}, {"greek", kIso8859_7},
    {"greek8", kIso8859_7}, {"iso-8859-7", kIso8859_7}, {"iso-ir-126", kIso8859_7}, {"iso8859-7", kIso8859_7},
    {"iso88597", kIso8859_7}, {"iso_8859-7", kIso8859_7}, {"iso_8859-7:1987", kIso8859_7},
    {"sun_eu_greek", kIso8859_7},

    {"csiso88598e", kIso8859_8}, {"csisolatinhebrew", kIso8859_8}, {"hebrew", kIso8859_8},
    {"iso-8859-8", kIso8859_8}, {"iso-8859-8-e", kIso8859_8}, {"iso-ir-138", kIso8859_8},
    {"iso8859-8", kIso8859_8}, {"iso88598", kIso8859_8}, {"iso_8859-8", kIso8859_8},
    {"iso_8859-8:1988", kIso8859_8}, {"visual", kIso8859_8},

    {"csiso88598i", kIso8859_8I}, {"iso-8859-8-i", kIso8859_8I}, {"logical", kIso8859_8I},

    {"csisolatin6", kIso8859_10}, {"iso-8859-10", kIso8859_10}, {"iso-ir-157", kIso8859_10},
    {"iso8859-10", kIso8859_10}, {"iso885910", kIso8859_10}, {"l6", kIso8859_10}, {"latin6", kIso8859_10},

    {"iso-8859-13", kIso8859_13}, {"iso8859-13", kIso8859_13}, {"iso885913", kIso8859_13},

    {"iso-8859-14", kIso8859_14}, {"iso8859-14", kIso8859_14}, {"iso885914", kIso8859_14},

    {"csisolatin9", kIso8859_15}, {"iso-8859-15", kIso8859_15}, {"iso8859-15", kIso8859_15},
    {"iso885915", kIso8859_15}, {"iso_8859-15", kIso8859_15}, {"l9", kIso8859_15},

    {"iso-8859-16", kIso8859_16},

    {"cskoi8r", kKoi8R}, {"koi", kKoi8R}, {"koi8", kKoi8R}, {"koi8-r", kKoi8R}, {"koi8_r", kKoi8R},

    {"koi8-ru", kKoi8U}, {"koi8-u", kKoi8U},

    {"csmacintosh", kMacintosh}, {"mac", kMacintosh}, {"macintosh", kMacintosh}, {"x-mac-roman", kMacintosh},

    {"dos-874", kWindows874}, {"iso-8859-11", kWindows874}, {"iso8859-11", kWindows874},
    {"iso885911", kWindows874}, {"tis-620", kWindows874}, {"windows-874", kWindows874},

    {"cp1250", kWindows1250}, {"windows-1250", kWindows1250}, {"x-cp1250", kWindows1250},
    {"cp1251", kWindows1251}, {"windows-1251", kWindows1251}, {"x-cp1251", kWindows1251},

    {"ansi_x3.4-1968", kWindows1252}, {"ascii", kWindows1252}, {"cp1252", kWindows1252},
    {"cp819", kWindows1252}, {"csisolatin1", kWindows1252}, {"ibm819", kWindows1252},
    {"iso-8859-1", kWindows1252}, {"iso-ir-100", kWindows1252}, {"iso8859-1", kWindows1252},
    {"iso88591", kWindows1252}, {"iso_8859-1", kWindows1252}, {"iso_8859-1:1987", kWindows1252},
    {"l1", kWindows1252}, {"latin1", kWindows1252}, {"us-ascii", kWindows1252}, {"windows-1252", kWindows1252},
    {"x-cp1252", kWindows1252},

    {"cp1253", kWindows1253}, {"windows-1253", kWindows1253}, {"x-cp1253", kWindows1253},

    {"cp1254", kWindows1254}, {"csisolatin5", kWindows1254}, {"iso-8859-9", kWindows1254},
    {"iso-ir-148", kWindows1254}, {"iso8859-9", kWindows1254}, {"iso88599", kWindows1254},
    {"iso_8859-9", kWindows1254}, {"iso_8859-9:1989", kWindows1254}, {"l5", kWindows1254},
    {"latin5", kWindows1254}, {"windows-1254", kWindows1254}, {"x-cp1254", kWindows1254},

    {"cp1255", kWindows1255}, {"windows-1255", kWindows1255}, {"x-cp1255", kWindows1255},
    {"cp1256", kWindows1256}, {"windows-1256", kWindows1256}, {"x-cp1256", kWindows1256},
    {"cp1257", kWindows1257}, {"windows-1257", kWindows1257}, {"x-cp1257", kWindows1257},
    {"cp1258", kWindows1258}, {"windows-1258", kWindows1258}, {"x-cp1258", kWindows1258},

    {"x-mac-cyrillic", kXMacCyrillic}, {"x-mac-ukrainian", kXMacCyrillic},

    {"chinese", kGbk}, {"csgb2312", kGbk}, {"csiso58gb231280", kGbk}, {"gb2312", kGbk}, {"gb_2312", kGbk},
    {"gb_2312-80", kGbk}, {"gbk", kGbk}, {"iso-ir-58", kGbk}, {"x-gbk", kGbk},

    {"gb18030", kGb18030},

    {"big5", kBig5}, {"big5-hkscs", kBig5}, {"cn-big5", kBig5}, {"csbig5", kBig5}, {"x-x-big5", kBig5},

    {"cseucpkdfmtjapanese", kEucJp}, {"euc-jp", kEucJp}, {"x-euc-jp", kEucJp},

    {"csiso2022jp", kIso2022Jp}, {"iso-2022-jp", kIso2022Jp},

    {"csshiftjis", kShiftJis}, {"ms932", kShiftJis}, {"ms_kanji", kShiftJis}, {"shift-jis", kShiftJis},
    {"shift_jis", kShiftJis}, {"sjis", kShiftJis}, {"windows-31j", kShiftJis}, {"x-sjis", kShiftJis},

    {"cseuckr", kEucKr}, {"csksc56011987", kEucKr}, {"euc-kr", kEucKr}, {"iso-ir-149", kEucKr},
    {"korean", kEucKr}, {"ks_c_5601-1987", kEucKr}, {"ks_c_5601-1989", kEucKr}, {"ksc5601", kEucKr},
    {"ksc_5601", kEucKr}, {"windows-949", kEucKr},

    {"csiso2022kr", kReplacement}, {"hz-gb-2312", kReplacement}, {"iso-2022-cn", kReplacement},
    {"iso-2022-cn-ext", kReplacement}, {"iso-2022-kr", kReplacement}, {"replacement", kReplacement},

    {"unicodefffe", kUtf16Be}, {"utf-16be", kUtf16Be},

    {"csunicode", kUtf16Le}, {"iso-10646-ucs-2", kUtf16Le}, {"ucs-2", kUtf16Le}, {"unicode", kUtf16Le},
    {"unicodefeff", kUtf16Le}, {"utf-16", kUtf16Le}, {"utf-16le", kUtf16Le},

    {"x-user-defined", kXUserDefined},
};

// Only these five ASCII characters are trimmed around a label; vertical tab and non-ASCII spaces
// stay.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }


// ---- media type ----

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so without `c != '\0'` a NUL byte would count as a
  // token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A cursor (pos_) over one media type string. charset() reads type/subtype and then each parameter
// in order, and the helpers advance pos_ only past what they accept.
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : t_(text) {}

  // Any syntax error yields nullopt, even after a charset was found. For example, "text/html;
  // charset=utf-8" gives "utf-8", but "text/html; charset=utf-8; x" gives nullopt because "x" has
  // no '='.
  std::optional<std::string> charset() {
    skip_ows();
    if (!token() || !eat('/') || !token()) return std::nullopt;
    std::optional<std::string> found;
    for (;;) {
      skip_ows();
      // The text ended after the subtype or after a parameter, so the answer is the first charset
      // value seen, if any.
      if (pos_ == t_.size()) return found ? found : std::nullopt;
      if (!eat(';')) return std::nullopt;
      skip_ows();
      // A doubled or trailing ';' is skipped, so "text/html;;charset=x" and "text/html;" are
      // accepted.
      if (pos_ == t_.size() || t_[pos_] == ';') continue;  // an empty parameter
      const std::size_t name_start = pos_;
      if (!token()) return std::nullopt;
      const std::string_view name = t_.substr(name_start, pos_ - name_start);
      if (!eat('=')) return std::nullopt;
      std::string value;
      if (pos_ < t_.size() && t_[pos_] == '"') {
        // Backslash escapes are resolved, so "a\"b" yields a"b.
        if (!quoted_string(value)) return std::nullopt;
      } else {
        const std::size_t value_start = pos_;
        if (!token()) return std::nullopt;
        value.assign(t_.substr(value_start, pos_ - value_start));
      }
      // The first charset parameter counts.
      if (!found && ascii::equals_ignoring_case(name, "charset")) found = std::move(value);
    }
  }

 private:
  // Only space and tab count as optional white space here.
  void skip_ows() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool token() {
    const std::size_t start = pos_;
    while (pos_ < t_.size() && is_token_char(t_[pos_])) ++pos_;
    return pos_ > start;
  }
  bool quoted_string(std::string& value) {
    // The caller has already checked that this byte is '"'.
    ++pos_;  // the opening quote
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        // A backslash as the last character, or a missing closing quote, makes the whole media
        // type invalid.
        if (pos_ == t_.size()) return false;
        value.push_back(t_[pos_++]);
      } else {
        value.push_back(c);
      }
    }
    return false;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

// ---- decoders ----

void append_replacement(std::string& out) { out.append(utf8::kReplacement); }

void decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  // Each two-byte unit becomes at most three UTF-8 bytes, and a four-byte pair becomes four, so
  // 1.5 times the input is enough.
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  // The loop runs while a whole unit remains; a final odd byte is handled after it.
  while (i + 1 < bytes.size()) {
    const char16_t u = unit_at(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= bytes.size()) {
        // The input ends after the lead surrogate, or one byte into the next unit: one error for
        // both, as the lead and the odd byte are pending together when the input ends.
        append_replacement(out);
        return;
      }
      const char16_t v = unit_at(i);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        i += 2;
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        utf8::append(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00), out);
        continue;
      }
      append_replacement(out);  // a lead surrogate without its trail; the next unit is read anew
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A trail surrogate with no lead before it.
      append_replacement(out);
    } else {
      utf8::append(u, out);
    }
  }
  if (i < bytes.size()) append_replacement(out);  // an odd byte at the end
}

// `upper` holds 128 entries for bytes 0x80–0xFF, and every byte maps through it, so this decoder
// never emits an error itself.
void decode_single_byte(std::string_view bytes, const Encoding& encoding, std::string& out) {
  const char16_t* upper = encoding.upper;
  out.reserve(out.size() + bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are copied at once.
    std::size_t end = i;
    while (end < n && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
    out.append(bytes.data() + i, end - i);
    if (end == n) break;
    // For example, byte 0x80 takes upper[0] and 0xFF takes upper[127].
    utf8::append(upper[static_cast<unsigned char>(bytes[end]) - 0x80], out);
    i = end + 1;
  }
}

// ---- the multi-byte decoders of the standard ----
//
// Each reads the bytes in one forward pass. Where the standard's decoder "restores" bytes to the
// input (a trail byte that turned out to be ASCII, say), the position simply steps back to them,
// as they are the same bytes; an error emits one U+FFFD.

// A multi-byte index's code point, 0 where it has none.
template <typename T>
char32_t index_code_point(const T* index, std::size_t size, std::size_t pointer) {
  // A pointer past the end of the table yields 0, which every caller treats as "no code point",
  // giving an error.
  return pointer < size ? static_cast<char32_t>(index[pointer]) : 0;
}

// Collects decoded output into the caller's string. `finish` holds the shared end-of-sequence
// rule: emit the code point, or else emit one error and re-read an ASCII last byte.
class Output {
 public:
  explicit Output(std::string& out) : out_(out) {}
  void ascii(unsigned char b) { out_.push_back(static_cast<char>(b)); }
  // Answers are mostly ASCII (markup, paths): the run from `i` on is copied at once. Returns the
  // position after it.
  std::size_t ascii_run(const unsigned char* b, std::size_t i, std::size_t n) {
    std::size_t end = i;
    while (end < n && b[end] < 0x80) ++end;
    out_.append(reinterpret_cast<const char*>(b + i), end - i);
    return end;
  }
  void code_point(char32_t c) { utf8::append(c, out_); }
  void error() { append_replacement(out_); }
  // The end of a sequence of `length` bytes whose last one is `last`: its code point, or one
  // error, and then a last byte that is ASCII is read again. Returns how far reading advances.
  std::size_t finish(char32_t c, unsigned char last, std::size_t length) {
    if (c != 0) {
      code_point(c);
      return length;
    }
    error();
    // For example, Shift_JIS 81 20: 0x20 is outside the trail ranges, so c = 0 and one error is
    // emitted. The result is 1, so the space is then decoded as ASCII.
    return last < 0x80 ? length - 1 : length;
  }

 private:
  std::string& out_;
};

bool in(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }

char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Pointers outside the ranges the table covers have no code point, and one pointer maps directly
  // instead of through a range.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* first = t::kIndex_gb18030_ranges;
  const auto* last = first + t::kIndex_gb18030_ranges_size;
  // The last range that starts at or before the pointer (the first starts at 0).
  const auto* range = std::upper_bound(first, last, pointer,
                                       [](std::uint32_t p, const std::uint32_t (&r)[2]) { return p < r[0]; }) -
                      1;
  // The offset of the pointer within its range is added to the range's first code point. If a
  // range starts at pointer p with code point c, then p + 5 gives c + 5.
  return static_cast<char32_t>((*range)[1] + pointer - (*range)[0]);
}

// gb18030 and GBK (one decoder for both).
void decode_gb18030(const unsigned char* b, std::size_t n, Output& out) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      i = out.ascii_run(b, i, n);
      continue;
    }
    // A lone 0x80 is the euro sign.
    if (lead == 0x80) {
      out.code_point(0x20AC);
      ++i;
      continue;
    }
    // 0xFF never starts a sequence.
    if (lead == 0xFF) {
      out.error();
      ++i;
      continue;
    }
    // A lead byte at the very end is one error, and decoding stops.
    if (i + 1 == n) return out.error();
    const unsigned char second = b[i + 1];
    if (in(second, 0x30, 0x39)) {
      // A four-byte sequence: lead, digit, 0x81-0xFE, digit.
      if (i + 2 == n) return out.error();
      const unsigned char third = b[i + 2];
      // A bad third byte gives one error for the lead. Only one byte is consumed, so the digit in
      // second place is then read as ASCII.
      if (!in(third, 0x81, 0xFE)) {
        out.error();
        i += 1;  // read anew from the second byte
        continue;
      }
      if (i + 3 == n) return out.error();
      const unsigned char fourth = b[i + 3];
      if (!in(fourth, 0x30, 0x39)) {
        out.error();
        i += 1;
        continue;
      }
      // Each lead step spans 126 × 10 × 10 = 12600 pointers and each second-byte digit spans 1260.
      // For example, 81 30 81 30 gives pointer 0 and 81 30 81 31 gives pointer 1.
      const std::uint32_t pointer = (lead - 0x81u) * 12600u + (second - 0x30u) * 1260u + (third - 0x81u) * 10u +
                                    (fourth - 0x30u);
      const char32_t c = gb18030_ranges_code_point(pointer);
      if (c == 0) {
        out.error();
      } else {
        out.code_point(c);
      }
      i += 4;
      continue;
    }
    char32_t c = 0;
    // The two-byte pointer gives 190 per lead, and 0x7F is skipped. For example, 81 80 gives 0x80
    // − 0x41 = 63, right after 81 7E at 62.
    if (in(second, 0x40, 0x7E) || in(second, 0x80, 0xFE)) {
      const std::size_t pointer = (lead - 0x81u) * 190u + (second - (second < 0x7F ? 0x40u : 0x41u));
      c = index_code_point(t::kIndex_gb18030, t::kIndex_gb18030_size, pointer);
    }
    // A second byte outside both ranges leaves c = 0, so there is one error, and an ASCII second
    // byte is read again.
    i += out.finish(c, second, 2);
  }
}

void decode_big5(const unsigned char* b, std::size_t n, Output& out) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      i = out.ascii_run(b, i, n);
      continue;
    }
    if (!in(lead, 0x81, 0xFE)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) return out.error();
    const unsigned char trail = b[i + 1];
    char32_t c = 0;
    if (in(trail, 0x40, 0x7E) || in(trail, 0xA1, 0xFE)) {
      // There are 157 trail values per lead: 63 from 0x40–0x7E, then 94 from 0xA1–0xFE.
      // Subtracting 0x62 maps 0xA1 to 63, which continues the count.
      const std::size_t pointer = (lead - 0x81u) * 157u + (trail - (trail < 0x7F ? 0x40u : 0x62u));
      // Four pointers stand for a letter and a combining mark.
      if (pointer == 1133 || pointer == 1135 || pointer == 1164 || pointer == 1166) {
        // Pointers 1133 and 1135 give U+00CA and 1164 and 1166 give U+00EA. The combining mark is
        // U+0304 for 1133 and 1164 and U+030C for the other two.
        out.code_point(pointer < 1164 ? 0x00CA : 0x00EA);
        out.code_point(pointer == 1133 || pointer == 1164 ? 0x0304 : 0x030C);
        i += 2;
        continue;
      }
      c = index_code_point(t::kIndex_big5, t::kIndex_big5_size, pointer);
    }
    i += out.finish(c, trail, 2);
  }
}

void decode_euc_jp(const unsigned char* b, std::size_t n, Output& out) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      i = out.ascii_run(b, i, n);
      continue;
    }
    if (lead != 0x8E && lead != 0x8F && !in(lead, 0xA1, 0xFE)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) return out.error();
    const unsigned char second = b[i + 1];
    if (lead == 0x8E && in(second, 0xA1, 0xDF)) {
      // For example, 8E A1 gives U+FF61 and 8E DF gives U+FF9F.
      out.code_point(0xFF61 - 0xA1 + second);  // half-width katakana
      i += 2;
      continue;
    }
    if (lead == 0x8F && in(second, 0xA1, 0xFE)) {
      // JIS X 0212: 0x8F and two bytes.
      if (i + 2 == n) return out.error();
      const unsigned char third = b[i + 2];
      char32_t c = 0;
      if (in(third, 0xA1, 0xFE)) {
        // The pointer is (second − 0xA1) × 94 + (third − 0xA1), with 94 values per row.
        c = index_code_point(t::kIndex_jis0212, t::kIndex_jis0212_size, (second - 0xA1u) * 94u + third - 0xA1u);
      }
      // With length 3, an ASCII third byte is re-read but the second byte is consumed along with
      // the lead.
      i += out.finish(c, third, 3);
      continue;
    }
    char32_t c = 0;
    // 0x8E or 0x8F with a second byte outside its range also ends up here, with c = 0.
    if (in(lead, 0xA1, 0xFE) && in(second, 0xA1, 0xFE)) {
      c = index_code_point(t::kIndex_jis0208, t::kIndex_jis0208_size, (lead - 0xA1u) * 94u + second - 0xA1u);
    }
    i += out.finish(c, second, 2);
  }
}

void decode_shift_jis(const unsigned char* b, std::size_t n, Output& out) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      i = out.ascii_run(b, i, n);
      continue;
    }
    // A lone 0x80 maps to U+0080.
    if (lead == 0x80) {
      out.code_point(0x80);
      ++i;
      continue;
    }
    // Single bytes A1–DF are half-width katakana: A1 gives U+FF61.
    if (in(lead, 0xA1, 0xDF)) {
      out.code_point(0xFF61 - 0xA1 + lead);
      ++i;
      continue;
    }
    if (!in(lead, 0x81, 0x9F) && !in(lead, 0xE0, 0xFC)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) return out.error();
    const unsigned char trail = b[i + 1];
    char32_t c = 0;
    if (in(trail, 0x40, 0x7E) || in(trail, 0x80, 0xFC)) {
      const std::size_t pointer =
          (lead - (lead < 0xA0 ? 0x81u : 0xC1u)) * 188u + trail - (trail < 0x7F ? 0x40u : 0x41u);
      // For example, pointer 8836 gives U+E000 and 10715 gives U+E75B.
      c = pointer >= 8836 && pointer <= 10715
              ? static_cast<char32_t>(0xE000 - 8836 + pointer)  // the user-defined area, private use
              : index_code_point(t::kIndex_jis0208, t::kIndex_jis0208_size, pointer);
    }
    i += out.finish(c, trail, 2);
  }
}

void decode_euc_kr(const unsigned char* b, std::size_t n, Output& out) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      i = out.ascii_run(b, i, n);
      continue;
    }
    if (!in(lead, 0x81, 0xFE)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) return out.error();
    const unsigned char trail = b[i + 1];
    char32_t c = 0;
    // There are 190 trail values per lead, from 0x41 to 0xFE.
    if (in(trail, 0x41, 0xFE)) {
      c = index_code_point(t::kIndex_euc_kr, t::kIndex_euc_kr_size, (lead - 0x81u) * 190u + (trail - 0x41u));
    }
    i += out.finish(c, trail, 2);
  }
}

// ISO-2022-JP: the standard's state machine, escape sequences switching between ASCII, JIS X
// 0201 Roman, half-width katakana and JIS X 0208; two escapes in a row with nothing between them
// are an error.
void decode_iso_2022_jp(const unsigned char* b, std::size_t n, Output& out) {
  // State::Escape also stands for "no escape recognized" in `next`. output_state is the state that
  // a failed escape returns to and that a successful one sets.
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  State state = State::Ascii;
  State output_state = State::Ascii;
  unsigned char lead = 0;
  bool output = false;  // an escape was the last thing read
  std::size_t i = 0;
  for (;;) {
    const bool end = i == n;
    const unsigned char byte = end ? 0 : b[i];
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        // Input ending in a character state ends decoding with no error.
        if (end) return;
        ++i;
        if (byte == 0x1B) {
          state = State::EscapeStart;
          continue;
        }
        output = false;
        if (state == State::Katakana) {
          if (in(byte, 0x21, 0x5F)) {
            out.code_point(0xFF61 - 0x21 + byte);
          } else {
            out.error();
          }
        } else if (state == State::LeadByte) {
          if (in(byte, 0x21, 0x7E)) {
            lead = byte;
            state = State::TrailByte;
          } else {
            out.error();
          }
        } else if (byte > 0x7F || byte == 0x0E || byte == 0x0F) {
          out.error();
        } else if (state == State::Roman && byte == 0x5C) {
          out.code_point(0x00A5);
        } else if (state == State::Roman && byte == 0x7E) {
          out.code_point(0x203E);
        } else {
          out.ascii(byte);
        }
        continue;
      case State::TrailByte: {
        state = State::LeadByte;
        if (end) {
          out.error();  // then the end is read again, in the lead byte state
          continue;
        }
        ++i;
        // An ESC in the middle of a two-byte character is an error, and the escape is still read.
        if (byte == 0x1B) {
          state = State::EscapeStart;
          out.error();
          continue;
        }
        const char32_t c = in(byte, 0x21, 0x7E)
                               ? index_code_point(t::kIndex_jis0208, t::kIndex_jis0208_size,
                                                  (lead - 0x21u) * 94u + byte - 0x21u)
                               : 0;
        if (c != 0) {
          out.code_point(c);
        } else {
          out.error();
        }
        continue;
      }
      case State::EscapeStart:
        // Only ESC followed by '$' or '(' can continue an escape sequence. The first byte is kept
        // in `lead` until the third arrives.
        if (!end && (byte == 0x24 || byte == 0x28)) {
          lead = byte;
          state = State::Escape;
          ++i;
          continue;
        }
        // The byte is read again in the state before the escape.
        output = false;
        state = output_state;
        out.error();
        continue;
      case State::Escape: {
        const unsigned char l = lead;
        lead = 0;
        State next = State::Escape;  // none
        if (!end) {
          if (l == 0x28 && byte == 0x42) next = State::Ascii;
          if (l == 0x28 && byte == 0x4A) next = State::Roman;
          if (l == 0x28 && byte == 0x49) next = State::Katakana;
          if (l == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::LeadByte;
        }
        // A recognized escape sets both the state and output_state. If the previous thing read was
        // also an escape, it adds one error.
        if (next != State::Escape) {
          ++i;
          state = output_state = next;
          const bool twice = output;
          output = true;
          if (twice) out.error();
          continue;
        }
        // Not an escape sequence: its second byte and this one are read again.
        i -= 1;
        output = false;
        state = output_state;
        out.error();
        continue;
      }
    }
  }
}

void decode_multi_byte(std::string_view bytes, const Encoding& encoding, std::string& out) {
  // The same output bound is used as for UTF-16; the string still grows if a decoder writes more.
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Output o(out);
  // Dispatches on the entry's Id; GBK and gb18030 share one decoder.
  switch (encoding.index) {
    case kGbk:
    case kGb18030:
      return decode_gb18030(b, n, o);
    case kBig5:
      return decode_big5(b, n, o);
    case kEucJp:
      return decode_euc_jp(b, n, o);
    case kIso2022Jp:
      return decode_iso_2022_jp(b, n, o);
    case kShiftJis:
      return decode_shift_jis(b, n, o);
    case kEucKr:
      return decode_euc_kr(b, n, o);
    default:
      return o.error();
  }
}

}  // namespace

// Surrounding ASCII white space is trimmed, then each label is compared case-insensitively in
// turn. For example, " UTF8 " finds UTF-8, and an unknown label gives nullptr.
const Encoding* encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  for (const Label& l : kLabels) {
    if (ascii::equals_ignoring_case(label, l.label)) return &kEncodings[l.id];
  }
  return nullptr;
}

const Encoding& utf8_encoding() { return kEncodings[kUtf8]; }

// Any byte other than tab or printable ASCII rejects the whole header, so no charset is returned.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  for (const char c : content_type) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  return MediaTypeReader(content_type).charset();
}

std::string decode(std::string_view bytes, const Encoding& encoding) {
  std::string out;
  switch (encoding.family) {
    case Family::Utf8:
      utf8::append_sanitized(bytes, out);
      break;
    case Family::Utf16Le:
      decode_utf16(bytes, false, out);
      break;
    case Family::Utf16Be:
      decode_utf16(bytes, true, out);
      break;
    case Family::Replacement:
      // The whole input is one error (these encodings are refused, not guessed at).
      if (!bytes.empty()) append_replacement(out);
      break;
    case Family::UserDefined:
      // Each byte becomes at most three UTF-8 bytes.
      out.reserve(bytes.size() * 3);
      for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes 80–FF map to U+F780–U+F7FF: 0x80 gives U+F780.
        utf8::append(b < 0x80 ? b : 0xF780 + (b - 0x80), out);
      }
      break;
    case Family::SingleByte:
      decode_single_byte(bytes, encoding, out);
      break;
    case Family::MultiByte:
      decode_multi_byte(bytes, encoding, out);
      break;
  }
  return out;
}

}  // namespace tolvrane::charset

namespace tolvrane {

namespace {

// The encoding of an answer's body, and how many bytes of byte-order mark open it.
std::pair<const charset::Encoding*, std::size_t> body_encoding(std::string_view body,
                                                               std::optional<std::string_view> content_type) {
  using namespace charset;
  // With no Content-Type, no charset parameter or an unknown label, the body is taken as UTF-8.
  const Encoding* encoding = nullptr;
  if (content_type) {
    if (const auto label = charset_parameter(*content_type)) encoding = encoding_for_label(*label);
  }
  if (encoding == nullptr) encoding = &utf8_encoding();
  // A byte-order mark overrides the label.
  if (body.starts_with("\xEF\xBB\xBF")) return {&kEncodings[kUtf8], 3};
  // FF FE selects UTF-16LE and FE FF selects UTF-16BE, and the mark's two bytes are skipped.
  if (body.starts_with("\xFF\xFE")) return {&kEncodings[kUtf16Le], 2};
  if (body.starts_with("\xFE\xFF")) return {&kEncodings[kUtf16Be], 2};
  return {encoding, 0};
}

}  // namespace

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  const auto [encoding, mark] = body_encoding(body, content_type);
  // The byte-order mark is left out before decoding, so it never appears as text.
  return charset::decode(body.substr(mark), *encoding);
}

// The body is taken by value, so a valid UTF-8 body only loses its mark in place and is returned
// by move instead of being decoded into a new string.
std::string decode_owned_body(std::string body, std::optional<std::string_view> content_type) {
  const auto [encoding, mark] = body_encoding(body, content_type);
  if (encoding->family == charset::Family::Utf8 && utf8::valid(std::string_view(body).substr(mark))) {
    body.erase(0, mark);
    return body;
  }
  return charset::decode(std::string_view(body).substr(mark), *encoding);
}

}  // namespace tolvrane

#include "webdav/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "utf8.h"

namespace tolvrane::charset {

namespace {

// The encodings, in the order of the standard's table.
enum Id : int {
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
  kEncodingCount,
};

// The glibc converters: gbk is decoded as gb18030, Shift_JIS as Windows-31J, EUC-KR as UHC and
// Big5 as Big5-HKSCS, which is what the standard's decoders of those labels accept.
constexpr std::array<Encoding, kEncodingCount> kEncodings = {{
    {"UTF-8", Family::Utf8, nullptr, kUtf8},
    {"IBM866", Family::SingleByte, "IBM866", kIbm866},
    {"ISO-8859-2", Family::SingleByte, "ISO-8859-2", kIso8859_2},
    {"ISO-8859-3", Family::SingleByte, "ISO-8859-3", kIso8859_3},
    {"ISO-8859-4", Family::SingleByte, "ISO-8859-4", kIso8859_4},
    {"ISO-8859-5", Family::SingleByte, "ISO-8859-5", kIso8859_5},
    {"ISO-8859-6", Family::SingleByte, "ISO-8859-6", kIso8859_6},
    {"ISO-8859-7", Family::SingleByte, "ISO-8859-7", kIso8859_7},
    {"ISO-8859-8", Family::SingleByte, "ISO-8859-8", kIso8859_8},
    {"ISO-8859-8-I", Family::SingleByte, "ISO-8859-8", kIso8859_8I},
    {"ISO-8859-10", Family::SingleByte, "ISO-8859-10", kIso8859_10},
    {"ISO-8859-13", Family::SingleByte, "ISO-8859-13", kIso8859_13},
    {"ISO-8859-14", Family::SingleByte, "ISO-8859-14", kIso8859_14},
    {"ISO-8859-15", Family::SingleByte, "ISO-8859-15", kIso8859_15},
    {"ISO-8859-16", Family::SingleByte, "ISO-8859-16", kIso8859_16},
    {"KOI8-R", Family::SingleByte, "KOI8-R", kKoi8R},
    {"KOI8-U", Family::SingleByte, "KOI8-U", kKoi8U},
    {"macintosh", Family::SingleByte, "MACINTOSH", kMacintosh},
    {"windows-874", Family::SingleByte, "CP874", kWindows874},
    {"windows-1250", Family::SingleByte, "CP1250", kWindows1250},
    {"windows-1251", Family::SingleByte, "CP1251", kWindows1251},
    {"windows-1252", Family::SingleByte, "CP1252", kWindows1252},
    {"windows-1253", Family::SingleByte, "CP1253", kWindows1253},
    {"windows-1254", Family::SingleByte, "CP1254", kWindows1254},
    {"windows-1255", Family::SingleByte, "CP1255", kWindows1255},
    {"windows-1256", Family::SingleByte, "CP1256", kWindows1256},
    {"windows-1257", Family::SingleByte, "CP1257", kWindows1257},
    {"windows-1258", Family::SingleByte, "CP1258", kWindows1258},
    {"x-mac-cyrillic", Family::SingleByte, "MAC-CYRILLIC", kXMacCyrillic},
    {"GBK", Family::MultiByte, "GB18030", kGbk},
    {"gb18030", Family::MultiByte, "GB18030", kGb18030},
    {"Big5", Family::MultiByte, "BIG5-HKSCS", kBig5},
    {"EUC-JP", Family::MultiByte, "EUC-JP", kEucJp},
    {"ISO-2022-JP", Family::MultiByte, "ISO-2022-JP", kIso2022Jp},
    {"Shift_JIS", Family::MultiByte, "CP932", kShiftJis},
    {"EUC-KR", Family::MultiByte, "CP949", kEucKr},
    {"replacement", Family::Replacement, nullptr, kReplacement},
    {"UTF-16BE", Family::Utf16Be, nullptr, kUtf16Be},
    {"UTF-16LE", Family::Utf16Le, nullptr, kUtf16Le},
    {"x-user-defined", Family::UserDefined, nullptr, kXUserDefined},
}};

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

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ---- media type ----

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : t_(text) {}

  std::optional<std::string> charset() {
    skip_ows();
    if (!token() || !eat('/') || !token()) return std::nullopt;
    std::optional<std::string> found;
    for (;;) {
      skip_ows();
      if (pos_ == t_.size()) return found ? found : std::nullopt;
      if (!eat(';')) return std::nullopt;
      skip_ows();
      if (pos_ == t_.size() || t_[pos_] == ';') continue;  // an empty parameter
      const std::size_t name_start = pos_;
      if (!token()) return std::nullopt;
      const std::string_view name = t_.substr(name_start, pos_ - name_start);
      if (!eat('=')) return std::nullopt;
      std::string value;
      if (pos_ < t_.size() && t_[pos_] == '"') {
        if (!quoted_string(value)) return std::nullopt;
      } else {
        const std::size_t value_start = pos_;
        if (!token()) return std::nullopt;
        value.assign(t_.substr(value_start, pos_ - value_start));
      }
      // The first charset parameter counts.
      if (!found && equals_ignoring_ascii_case(name, "charset")) found = std::move(value);
    }
  }

 private:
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
    ++pos_;  // the opening quote
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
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
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char16_t u = unit_at(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char16_t v = unit_at(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          utf8::append(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00), out);
          continue;
        }
      }
      append_replacement(out);  // a lead surrogate without its trail; the next unit is read anew
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_replacement(out);
    } else {
      utf8::append(u, out);
    }
  }
  if (i < bytes.size()) append_replacement(out);  // an odd byte at the end
}

// The upper halves of the single-byte encodings, built once from iconv. Bytes below 0x80 are ASCII
// in all of them.
struct SingleByteTable {
  std::array<char32_t, 128> upper{};
};

char32_t decode_one_utf8(const char* p, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  if (n == 1) return b0;
  if (n == 2) return ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(p[1]) & 0x3Fu);
  if (n == 3) {
    return ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(p[2]) & 0x3Fu);
  }
  return ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(p[2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(p[3]) & 0x3Fu);
}

SingleByteTable build_single_byte_table(const Encoding& encoding) {
  SingleByteTable table;
  table.upper.fill(0xFFFD);
  iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in[1] = {static_cast<char>(b)};
      char out[8];
      char* in_p = in;
      char* out_p = out;
      std::size_t in_left = 1;
      std::size_t out_left = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
      // CP1255 and CP1258 hold a base letter back, waiting for a combining mark: flush it.
      if (r != static_cast<std::size_t>(-1)) r = iconv(cd, nullptr, nullptr, &out_p, &out_left);
      const std::size_t produced = sizeof out - out_left;
      if (r != static_cast<std::size_t>(-1) && in_left == 0 && produced >= 1 && produced <= 4) {
        table.upper[b - 0x80] = decode_one_utf8(out, produced);
      }
    }
    iconv_close(cd);
  }
  const int id = encoding.index;
  // The Windows code pages leave a few bytes of 0x80-0x9F undefined; the standard maps those to
  // the C1 control of the same value, as Windows itself does.
  if (id == kWindows874 || (id >= kWindows1250 && id <= kWindows1258)) {
    for (int b = 0x80; b <= 0x9F; ++b) {
      if (table.upper[b - 0x80] == 0xFFFD) table.upper[b - 0x80] = static_cast<char32_t>(b);
    }
  }
  // Where the standard's tables are newer than glibc's.
  if (id == kWindows1255) table.upper[0xCA - 0x80] = 0x05BA;
  if (id == kKoi8U) {
    table.upper[0xAE - 0x80] = 0x045E;
    table.upper[0xBE - 0x80] = 0x040E;
  }
  if (id == kMacintosh) {
    table.upper[0xDB - 0x80] = 0x20AC;
    table.upper[0xF0 - 0x80] = 0xF8FF;  // the Apple logo's private-use code point
  }
  if (id == kXMacCyrillic) table.upper[0xFF - 0x80] = 0x20AC;
  return table;
}

const SingleByteTable& single_byte_table(const Encoding& encoding) {
  static std::array<SingleByteTable, kEncodingCount> tables;
  static std::array<std::once_flag, kEncodingCount> once;
  std::call_once(once[encoding.index], [&] { tables[encoding.index] = build_single_byte_table(encoding); });
  return tables[encoding.index];
}

void decode_single_byte(std::string_view bytes, const Encoding& encoding, std::string& out) {
  const SingleByteTable& table = single_byte_table(encoding);
  out.reserve(out.size() + bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      utf8::append(table.upper[b - 0x80], out);
    }
  }
}

void decode_multi_byte(std::string_view bytes, const Encoding& encoding, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter on this system: keep the ASCII, replace the rest, as a decoder that knows
    // nothing beyond ASCII would.
    for (const char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        append_replacement(out);
      }
    }
    return;
  }
  char* in_p = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::string buffer(bytes.size() * 2 + 16, '\0');
  while (in_left > 0) {
    char* out_p = buffer.data();
    std::size_t out_left = buffer.size();
    const std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    out.append(buffer.data(), buffer.size() - out_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {
      const auto b = static_cast<unsigned char>(*in_p);
      if (b == 0x80 && (encoding.index == kGbk || encoding.index == kGb18030)) {
        utf8::append(0x20AC, out);  // the euro sign of the GBK decoders
      } else if (b == 0x80 && encoding.index == kShiftJis) {
        utf8::append(0x80, out);
      } else {
        append_replacement(out);
      }
      // Skip the offending lead byte only: what follows (an ASCII byte, say) is read anew.
      ++in_p;
      --in_left;
      continue;
    }
    // EINVAL: the input ends inside a sequence.
    append_replacement(out);
    break;
  }
  // Flush a shift state (ISO-2022-JP).
  char* out_p = buffer.data();
  std::size_t out_left = buffer.size();
  iconv(cd, nullptr, nullptr, &out_p, &out_left);
  out.append(buffer.data(), buffer.size() - out_left);
  iconv_close(cd);
}

}  // namespace

const Encoding* encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  for (const Label& l : kLabels) {
    if (equals_ignoring_ascii_case(label, l.label)) return &kEncodings[l.id];
  }
  return nullptr;
}

const Encoding& utf8_encoding() { return kEncodings[kUtf8]; }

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
      out.reserve(bytes.size() * 3);
      for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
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

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  using namespace charset;
  const Encoding* encoding = nullptr;
  if (content_type) {
    if (const auto label = charset_parameter(*content_type)) encoding = encoding_for_label(*label);
  }
  if (encoding == nullptr) encoding = &utf8_encoding();
  // A byte-order mark overrides the label.
  if (body.starts_with("\xEF\xBB\xBF")) {
    encoding = &kEncodings[kUtf8];
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = &kEncodings[kUtf16Le];
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = &kEncodings[kUtf16Be];
    body.remove_prefix(2);
  }
  return decode(body, *encoding);
}

}  // namespace tolvrane

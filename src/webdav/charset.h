#pragma once
// Text decoding by the labels of the WHATWG Encoding Standard, every encoding by the standard's
// own decoder; the legacy ones read the tables generated from its index data (charset_tables.h).
// Decoding never fails: each malformed sequence becomes U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvrane::charset {

enum class Family : std::uint8_t { Utf8, Utf16Le, Utf16Be, Replacement, UserDefined, SingleByte, MultiByte };

struct Encoding {
  std::string_view name;   // the standard's name of the encoding ("windows-1252")
  Family family;
  const char16_t* upper;   // a single-byte encoding's code points of 0x80 to 0xFF; null otherwise
  int index;               // position in the encoding table
};

// The encoding a label names (ASCII white space around it ignored, case-insensitive); none when
// the table does not hold the label.
const Encoding* encoding_for_label(std::string_view label);
const Encoding& utf8_encoding();

// The "charset" parameter of a Content-Type value, none when the value is not a media type or has
// no such parameter. Only visible ASCII, blanks and tabs are accepted.
std::optional<std::string> charset_parameter(std::string_view content_type);

// Bytes of `encoding` as UTF-8 (no byte-order mark handling).
std::string decode(std::string_view bytes, const Encoding& encoding);

}  // namespace tolvrane::charset

namespace tolvrane {

// Decodes an answer's body to UTF-8 by the charset of its Content-Type (WHATWG labels), a
// byte-order mark overriding it; never fails (U+FFFD).
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);
// The same for a body the caller gives up: one already in valid UTF-8 is returned as it is, not
// copied (a listing's answer is the largest buffer a pass holds, twice over with a copy).
std::string decode_owned_body(std::string body, std::optional<std::string_view> content_type);

}  // namespace tolvrane

#pragma once
// UTF-8 helpers shared by every module: names, file contents and server answers are bytes, and
// only well-formed UTF-8 may be taken as text.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvrane::utf8 {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view bytes);
// Appends `bytes`, each malformed sequence (its maximal subpart) replaced by U+FFFD.
void append_sanitized(std::string_view bytes, std::string& out);
std::string sanitized(std::string_view bytes);
// Appends the UTF-8 form of a Unicode scalar value.
void append(char32_t code_point, std::string& out);
// Decodes the code point at `pos` and advances past it; false (pos unchanged) when malformed.
bool next(std::string_view text, std::size_t& pos, char32_t& out);

// The longest beginning of `text` of at most `limit` bytes that does not end inside a character:
// a sequence that would be cut is left out whole.
std::string_view prefix(std::string_view text, std::size_t limit);

// The White_Space property of Unicode.
bool is_white_space(char32_t c);
// Well-formed and nothing but white space (or empty).
bool blank(std::string_view text);
// `text` without leading and trailing white space; a malformed byte counts as a non-space.
std::string_view trim_white_space(std::string_view text);

}  // namespace tolvrane::utf8

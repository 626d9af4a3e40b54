/*
 * Checks UTF-8 by decoding one code point at a time with next. valid walks the whole text. blank
 * also requires every decoded code point to be Unicode white space, and it is false for invalid
 * text and true for empty text.
 */
#include "config/utf8.h"

#include <cstdint>

namespace tolvrane::utf8 {

namespace {

// Decodes one code point at `pos`; returns false on a malformed sequence.
bool next(std::string_view text, std::size_t& pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller guarantees that pos < text.size().
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    out = lead;
    pos += 1;
    return true;
  }
  std::size_t length = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms, and lead bytes
  // above 0xF4 would decode past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
    out = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
    out = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
    out = lead & 0x07;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is malformed.
  if (pos + length > text.size()) return false;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return false;
    out = (out << 6) | (c & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum 0x800, so this overlong form is refused. ED A0 80
  // decodes to 0xD800, a surrogate, and is refused too.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
  pos += length;
  return true;
}

bool is_white_space(char32_t c) {
  // The White_Space property of Unicode.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid(std::string_view text) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < text.size()) {
    if (!next(text, pos, c)) return false;
  }
  return true;
}

bool blank(std::string_view text) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < text.size()) {
    if (!next(text, pos, c)) return false;
    if (!is_white_space(c)) return false;
  }
  return true;
}

}  // namespace tolvrane::utf8

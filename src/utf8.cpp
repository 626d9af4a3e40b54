/*
 * Validates, repairs, encodes and decodes UTF-8 on top of one classifier, `sequence`, which
 * measures the well-formed sequence at a position or else the maximal malformed subpart there.
 * `valid` scans with an eight-byte ASCII shortcut, and `append_sanitized` copies valid input whole
 * or otherwise swaps each malformed subpart for U+FFFD. `next` decodes one code point, and `blank`
 * and `trim_white_space` walk text code point by code point through it.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace tolvrane::utf8 {

namespace {

// The length of the well-formed sequence at p (0 when it is malformed), and otherwise the
// length of its maximal malformed subpart in `bad`.
std::size_t sequence(const unsigned char* p, std::size_t n, std::size_t& bad) {
  // Callers guarantee n >= 1, since they only call while bytes remain.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Lead bytes C0 and C1 could only start overlong forms, 80–BF are lone continuation bytes and F5
  // and above exceed U+10FFFF, so each of these is a one-byte malformed subpart.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  // Only the first continuation byte has the narrowed range, and later ones take 80–BF. For
  // example, E0 80 stops at i = 1 because 80 < A0, so bad = 1 and the 80 is judged again on its
  // own.
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  // i reaches need + 1 only when every continuation byte passed. A truncated E2 82 at the end
  // gives i = 2 and bad = 2, so both bytes become one replacement.
  if (i == need + 1) return i;
  bad = i;
  return 0;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool valid(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: answers and names are mostly ASCII.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // This tests the high bit of all eight bytes, so byte order does not matter; memcpy avoids
      // an unaligned load.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t bad = 0;
    const std::size_t len = sequence(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_sanitized(std::string_view bytes, std::string& out) {
  if (valid(bytes)) {
    out.append(bytes);
    return;
  }
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = sequence(p + i, n - i, bad);
    if (len > 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement);
      // bad is at least 1 whenever len is 0, so the loop always advances.
      i += bad;
    }
  }
}

std::string sanitized(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_sanitized(bytes, out);
  return out;
}

// Four bytes are emitted for anything from 0x10000 up. For example, U+20AC becomes E2 82 AC.
void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool next(std::string_view text, std::size_t& pos, char32_t& out) {
  if (pos >= text.size()) return false;
  std::size_t bad = 0;
  const std::size_t len = sequence(bytes_of(text) + pos, text.size() - pos, bad);
  if (len == 0) return false;
  const unsigned char* p = bytes_of(text) + pos;
  // Indexed by sequence length, the mask keeps the lead byte's payload bits. For E2 82 AC this
  // gives 0x02, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = p[0] & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  out = cp;
  pos += len;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blank(std::string_view text) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < text.size()) {
    // A malformed byte makes the text non-blank. This exit is also needed because next leaves pos
    // unchanged and the loop would never end.
    if (!next(text, pos, c) || !is_white_space(c)) return false;
  }
  return true;
}

std::string_view prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last non-space
  bool seen = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    char32_t c = 0;
    const bool space = next(text, pos, c) && is_white_space(c);
    // A failed next leaves pos where it was, so this step guarantees progress and the byte counts
    // as a non-space.
    if (pos == at) ++pos;  // a malformed byte
    if (!space) {
      if (!seen) start = at;
      seen = true;
      end = pos;
    }
  }
  // Empty or all-space text gives an empty view.
  return seen ? text.substr(start, end - start) : std::string_view();
}

}  // namespace tolvrane::utf8

/*
 * Computes the full Unicode lower-case form of UTF-8 text, which zones.cpp uses as the browser's
 * sort key. Each step does one of four things: lowers an ASCII byte, copies a malformed byte
 * unchanged, picks the sigma form from its neighbours, or looks the character up. The lookup tries
 * the one-to-one table by binary search, then the one-to-many table by a linear scan, and
 * otherwise keeps the character as it is. The included tables and range lists must stay sorted by
 * their first code point.
 */
#include "commands/name_order.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "utf8.h"

namespace tolvrane {

namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};
struct LowerMulti {
  char32_t from;
  char32_t to[3];
  std::uint8_t count;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "commands/lower_case_table.inc"

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// Binary search over sorted ranges that do not overlap: upper_bound finds the first range that
// starts after c, so only the range before it can hold c. With ranges [10,20] and [30,40], 25
// lands before [30,40] and fails 25 <= 20, while 35 lands at the end and passes.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

bool case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }
bool cased(char32_t c) { return in_ranges(kCasedNotIgnorable, c); }

// One decoded character, or a malformed byte (kept as it is).
struct Unit {
  char32_t code = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool valid = false;
};

// A byte that does not start a valid sequence gives an invalid unit one byte long, so callers
// always move forward.
Unit unit_at(std::string_view text, std::size_t pos) {
  Unit u;
  u.begin = pos;
  std::size_t p = pos;
  if (utf8::next(text, p, u.code)) {
    u.valid = true;
    u.end = p;
  } else {
    u.end = pos + 1;
  }
  return u;
}

// The start of the character before `pos` (a malformed byte counts as one).
std::size_t previous_start(std::string_view text, std::size_t pos) {
  // Needs pos > 0. Tries the starts one to four bytes back and takes the nearest whose character
  // ends exactly at pos; if none does, the byte just before is taken alone.
  std::size_t start = pos - 1;
  for (std::size_t back = 1; back <= 4 && back <= pos; ++back) {
    std::size_t candidate = pos - back;
    Unit u = unit_at(text, candidate);
    if (u.valid && u.end == pos) return candidate;
  }
  return start;
}

// A capital sigma is final when a cased character precedes it and none follows it, case-ignorable
// characters skipped on both sides.
bool final_sigma(std::string_view text, const Unit& sigma) {
  // A malformed byte stops either scan: before the sigma it leaves it non-final, and after it the
  // sigma is final. A sigma that follows a cased letter and ends the text is final; one standing
  // alone or followed by a letter is not.
  bool before = false;
  for (std::size_t pos = sigma.begin; pos > 0;) {
    pos = previous_start(text, pos);
    Unit u = unit_at(text, pos);
    if (u.valid && case_ignorable(u.code)) continue;
    before = u.valid && cased(u.code);
    break;
  }
  if (!before) return false;
  for (std::size_t pos = sigma.end; pos < text.size();) {
    Unit u = unit_at(text, pos);
    pos = u.end;
    if (u.valid && case_ignorable(u.code)) continue;
    return !(u.valid && cased(u.code));
  }
  return true;
}

void append_lower(char32_t c, std::string& out) {
  // The one-to-one table is searched with lower_bound on `from`, so it must be sorted by that
  // field.
  auto single = std::lower_bound(std::begin(kLowerSingle), std::end(kLowerSingle), c,
                                 [](const LowerPair& p, char32_t v) { return p.from < v; });
  if (single != std::end(kLowerSingle) && single->from == c) {
    utf8::append(single->to, out);
    return;
  }
  for (const LowerMulti& m : kLowerMulti) {
    if (m.from == c) {
      for (std::uint8_t i = 0; i < m.count; ++i) utf8::append(m.to[i], out);
      return;
    }
  }
  utf8::append(c, out);
}

}  // namespace

std::string full_lower_case(std::string_view text) {
  std::string out;
  // The reserve is only an estimate, since one character may lower to several and the output
  // length can differ from the input.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {  // the common case: ASCII
      out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
      ++pos;
      continue;
    }
    Unit u = unit_at(text, pos);
    if (!u.valid) {
      // pos then moves by u.end, which is one byte, so each malformed byte is copied exactly once.
      out += text[pos];
    } else if (u.code == kCapitalSigma) {
      utf8::append(final_sigma(text, u) ? kFinalSigma : kSmallSigma, out);
    } else {
      append_lower(u.code, out);
    }
    pos = u.end;
  }
  return out;
}

}  // namespace tolvrane

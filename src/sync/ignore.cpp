/*
 * Decides by name alone which directory entries are skipped: the engine's own names, fixed system
 * clutter matched without regard to ASCII case, and lock-file prefixes matched exactly.
 */
#include "sync/ignore.h"

#include <array>

#include "files.h"

namespace tolvrane {

namespace {

constexpr std::string_view kBrandPrefix = ".tolvrane";
constexpr std::array<std::string_view, 5> kClutter = {".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db",
                                                      "desktop.ini"};
constexpr std::array<std::string_view, 3> kLockPrefixes = {"._", "~$", ".~lock."};

// Only A to Z are folded, so the non-ASCII bytes of a UTF-8 name compare exactly as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_engine_name(std::string_view name) {
  // Both brand checks are exact; a name shorter than the prefix skips both.
  return name.size() >= kBrandPrefix.size() && (name.starts_with(kBrandPrefix) || name.ends_with(kPartSuffix));
}

bool is_ignored(std::string_view name) {
  if (is_engine_name(name)) return true;
  for (std::string_view clutter : kClutter) {
    if (equals_ascii_nocase(name, clutter)) return true;
  }
  // These prefixes are case-sensitive, and a name equal to a prefix, such as "~$" alone, is
  // ignored too.
  for (std::string_view prefix : kLockPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tolvrane

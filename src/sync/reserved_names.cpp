/*
 * Decides which file names are left out of watching and syncing: the engine's own names, then
 * system clutter compared without regard to ASCII case, then office lock prefixes compared
 * exactly.
 */
#include "sync/reserved_names.h"

#include <array>

#include "ascii.h"

namespace tolvrane {

namespace {

constexpr std::array<std::string_view, 5> kClutter = {".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db",
                                                      "desktop.ini"};
constexpr std::array<std::string_view, 3> kLockPrefixes = {"._", "~$", ".~lock."};

}  // namespace

bool is_engine_name(std::string_view name) {
  // Both brand checks are exact; a name shorter than the prefix skips both.
  return name.size() >= kBrandPrefix.size() && (name.starts_with(kBrandPrefix) || name.ends_with(kPartSuffix));
}

bool is_ignored(std::string_view name) {
  if (is_engine_name(name)) return true;
  for (std::string_view clutter : kClutter) {
    // Case is ignored here, so "THUMBS.DB" counts as clutter too.
    if (ascii::equals_ignoring_case(name, clutter)) return true;
  }
  for (std::string_view prefix : kLockPrefixes) {
    // Prefixes match byte for byte, unlike the clutter names above.
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tolvrane

#pragma once
// JSON read from the network or from disk (the update manifest, settings.json) has its nesting
// checked before it is parsed: copying, printing and freeing a parsed value recurse once per
// level, so a text nested tens of thousands deep would exhaust the stack.

#include <optional>
#include <string>
#include <string_view>

namespace tolvrane {

// Far above what any of the program's own files or answers nest.
inline constexpr int kMaxJsonDepth = 64;

// "JSON imbriqué sur plus de 64 niveaux" when arrays and objects in `text` nest deeper than
// `max_depth`, none otherwise. Brackets inside strings do not count; the text need not be valid
// JSON (the parser judges the rest).
std::optional<std::string> json_nesting_fault(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace tolvrane

#pragma once
// The names that neither the watcher nor a pass ever handle: the engine's own files, system
// clutter and office lock files.

#include <string_view>

namespace tolvrane {

// True when the file name (one path component, UTF-8 bytes) is to be ignored.
bool is_ignored(std::string_view name);

}  // namespace tolvrane

#pragma once
// The names that neither the watcher nor a pass ever handle: the engine's own files, system
// clutter and office lock files.

#include <string_view>

namespace tolvrane {

// True when the file name (one path component, UTF-8 bytes) is to be ignored.
bool is_ignored(std::string_view name);

// True for the names the engine keeps for itself (its marker, its temporary files): a file of
// the drive never takes one of them locally.
bool is_engine_name(std::string_view name);

}  // namespace tolvrane

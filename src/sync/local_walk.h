#pragma once
// The local walk: every entry below the local folder, keyed like the drive's paths.

#include <filesystem>
#include <string_view>

#include "error.h"
#include "sync/pass.h"

namespace tolvrane {

// Fails with `other` "Dossier local introuvable : ..." when `sync_root` is not an existing
// folder (links followed).
Status check_local_root(const std::filesystem::path& sync_root);

// Sizes and whole-second modification times from one lstat per entry. Symbolic links, FIFOs,
// sockets and devices are skipped, so are ignored names (a folder is not descended); names
// that cannot become a key (see is_syncable_name) are skipped with a warning.
// A folder that cannot be read fails with `other` "lecture de {} : {}".
Result<LocalMap> walk_local(const std::filesystem::path& sync_root, std::string_view sync_zone);

}  // namespace tolvrane

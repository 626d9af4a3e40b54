#pragma once
// The local walk: every entry below the local folder, keyed like the drive's paths.

#include <filesystem>
#include <string_view>
#include <vector>

#include "error.h"
#include "sync/pass.h"

namespace tolvrane {

// Fails with `other` "Dossier local introuvable : ..." when `sync_root` is not an existing
// folder (links followed).
Status check_local_root(const std::filesystem::path& sync_root);

// The marker file the engine keeps in the local folder (the ignore rule hides its name).
inline constexpr std::string_view kRootMarkerName = ".tolvrane-dossier";

// A folder that vanished under a mount point (a disk or share not mounted) looks like an empty
// folder, and a pass would read every file as deleted there. The marker tells the real folder
// from an empty stand-in: when it is missing while the rows describe a synced folder, this fails
// with the folder-missing text, unless some entry of the walk is one the rows know (a folder
// synced before the marker existed), in which case the marker is written. Without rows (a first
// pass, or the folder chosen again) the marker is written.
Status check_root_marker(const std::filesystem::path& sync_root, const LocalMap& local, const RowMap& rows);

// Whether the local folder's file system folds case (vfat, exFAT, ext4 casefold, a Windows
// share): the marker is found again under its name in capitals. False without the marker.
bool root_folds_case(const std::filesystem::path& sync_root);

// Sizes and whole-second modification times from one lstat per entry. Symbolic links, FIFOs,
// sockets and devices are skipped, so are ignored names (a folder is not descended); names
// that cannot become a key (see is_syncable_name) are skipped with a warning, and listed in
// `left_out` when given. A folder whose path is longer than the system takes is opened piece by
// piece. A folder that cannot be read fails with `other` "lecture de {} : {}".
Result<LocalMap> walk_local(const std::filesystem::path& sync_root, std::string_view sync_zone,
                            std::vector<LeftOutItem>* left_out = nullptr);

}  // namespace tolvrane

#pragma once
// The local walk: every entry below the local folder, keyed like the drive's paths.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "state/store.h"
#include "sync/local_folder.h"
#include "sync/pass.h"
#include "sync/reserved_names.h"

namespace tolvrane {

// Fails with `other` "Dossier local introuvable : ..." when `sync_root` is not an existing
// folder (links followed).
Status check_local_root(const std::filesystem::path& sync_root);

// A folder that vanished under a mount point (a disk or share not mounted) looks like an empty
// folder, and a pass would read every file as deleted there. The marker tells the real folder
// from an empty stand-in. Without rows (a first pass, or the folder chosen again) the marker is
// written. With rows and no marker, this fails with the folder-missing text, except for a folder
// synced before markers existed: when the store has never recorded a marker for this root and
// some entry of the walk is one the rows know, the marker is written. Every marker written or
// found is recorded in the store, so that from then on a missing marker always pauses.
Status check_root_marker(LocalFolder& folder, const LocalMap& local, const RowMap& rows, const StateStore& store);

// For what writes into the local folder outside a pass (the drive browser's downloads): fails
// with the folder-missing text while the passes are paused for a missing marker, i.e. when the
// marker is not there while the store holds rows (a folder synced before markers existed is
// adopted by its next pass, and waits for it).
Status check_root_marker_present(const std::filesystem::path& sync_root, const StateStore& store);

// Whether the local folder's file system folds case (vfat, exFAT, ext4 casefold, a Windows
// share): the marker is found again under its name in capitals. False without the marker.
bool root_folds_case(const LocalFolder& folder);

// Sizes and whole-second modification times from one lstat per entry. Symbolic links, FIFOs,
// sockets and devices are skipped, so are ignored names (a folder is not descended); names
// that cannot become a key (see is_syncable_name) are skipped with a warning, and listed in
// `left_out` when given. Every folder is listed through the door (opened from the root's
// descriptor, no link followed at any piece). A folder that cannot be read fails with `other`
// "lecture de {} : {}".
// The keys of the symbolic links met go to `links` when given. Temporary download files left by
// a pass that was stopped (".tolvrane-", 16 hex digits, ".tolvrane-part") are removed on the
// way; other names ending in ".tolvrane-part" stay, ignored.
// With `unreadable`, a folder below the root that cannot be read (no right to it, say) does not
// fail the walk while the root is still there: it is left out with one warning, listed in
// `left_out` with its reason and its key goes to `unreadable`; its own entry stays, nothing
// below it is in the map.
Result<LocalMap> walk_local(const std::filesystem::path& sync_root, std::string_view sync_zone,
                            std::vector<LeftOutItem>* left_out = nullptr, std::vector<std::string>* links = nullptr,
                            std::vector<std::string>* unreadable = nullptr);
// The same walk through an opened door (the pass's own); the path form opens one.
Result<LocalMap> walk_local(LocalFolder& folder, std::string_view sync_zone, std::vector<LeftOutItem>* left_out = nullptr,
                            std::vector<std::string>* links = nullptr, std::vector<std::string>* unreadable = nullptr);

}  // namespace tolvrane

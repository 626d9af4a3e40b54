#pragma once
// Keys (remote-style paths below the zone) and the local paths they stand for.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tolvrane {

// The local path of `key` inside the zone: `sync_root` joined with the pieces below the zone.
// A key outside the zone, or with a piece that is not one plain local name, is refused with a
// `protocol` error, so the result always lies inside `sync_root`. The file system is not read.
Result<std::filesystem::path> local_path_for(const std::filesystem::path& sync_root, std::string_view sync_zone,
                                             std::string_view key);
// The same key as a path relative to the sync folder, the form a LocalFolder takes: the pieces
// below the zone joined by "/" ("" for the zone itself), refused as local_path_for refuses.
Result<std::string> local_rel_for(std::string_view sync_zone, std::string_view key);

// Where the engine keeps the drive's `key` in the sync folder, as local_rel_for gives it, when it
// keeps it there at all: none for the zone itself, for a key outside the zone, and for one with a
// piece the walks leave out (not is_syncable_name, or a name of the ignore rule). The drive
// browser finds an entry's local copy by it, so that every file a pass syncs is the one the page
// finds. The file system is not read.
std::optional<std::string> synced_rel_for(std::string_view sync_zone, std::string_view key);

// The last piece of a key or path: what follows its last "/" (all of it when it has none).
std::string last_piece(std::string_view path);

// The number of "/" in `text`: /Z is 1, /Z/a/b.txt is 3.
std::size_t path_depth(std::string_view text);

// Whether `piece` can stand as exactly one local path component: not empty, not "." or "..",
// no "/", "\\" or NUL, and not starting with a drive prefix (a letter and a colon).
bool is_plain_component(std::string_view piece);

// Whether a file name found by either walk can be synchronised under its own key: one plain
// component and valid UTF-8. U+FFFD is a character like any other; a drive name whose bytes
// were not UTF-8 (and that the reader turned into U+FFFD) is told by its entry's
// path_replaced, not by its text.
bool is_syncable_name(std::string_view piece);

// The reasons shown for a name the walks leave out.
inline constexpr const char* kLocalNameRefused = "Nom impossible à synchroniser (caractères non pris en charge).";
inline constexpr const char* kDriveNameRefused = "Nom impossible à reproduire dans le dossier local.";


}  // namespace tolvrane

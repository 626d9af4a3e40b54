#pragma once
// The remote walk: the zone listed folder by folder, one depth-1 PROPFIND each.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "error.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace tolvrane {

// Lists one folder (its entries, without its own).
using FolderLister = std::function<Result<std::vector<RemoteEntry>>(std::string_view folder)>;

// Folders of the zone listed at once by a pass, each over its own connection of the client's pool.
inline constexpr std::size_t kListingConnections = 4;

// Every entry below `zone`, keyed by path. A 404 on the zone itself fails with `not_found`;
// a 404 on a deeper folder leaves that subtree out. Each folder is listed once; a listing that
// names anything but a direct child of the listed folder fails with `protocol`. Ignored names
// are dropped (with their subtree); names that cannot be keys (is_syncable_name, or a path the
// reader could not take as UTF-8) are dropped with a warning.
// With `connections` above 1, up to that many folders are listed at once, `list` being called
// from as many threads (it must be safe for that); the first failure ends the walk: no folder
// is listed after it, the listings under way are awaited, and the failure is the result. With 1
// the folders are listed one after another on the calling thread, depth first.
// The names dropped with a warning are listed in `left_out` when given.
Result<RemoteMap> walk_remote(std::string_view zone, const FolderLister& list, std::size_t connections = 1,
                              std::vector<LeftOutItem>* left_out = nullptr);
// The pass's walk: kListingConnections listings at once.
Result<RemoteMap> walk_remote(const WebDavClient& client, std::string_view zone,
                              std::vector<LeftOutItem>* left_out = nullptr);

}  // namespace tolvrane

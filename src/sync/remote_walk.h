#pragma once
// The remote walk: the zone listed folder by folder, one depth-1 PROPFIND each.

#include <functional>
#include <string_view>
#include <vector>

#include "error.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace tolvrane {

// Lists one folder (its entries, without its own).
using FolderLister = std::function<Result<std::vector<RemoteEntry>>(std::string_view folder)>;

// Every entry below `zone`, keyed by path. A 404 on the zone itself fails with `not_found`;
// a 404 on a deeper folder leaves that subtree out. Each folder is listed once; a listing that
// names anything but a direct child of the listed folder fails with `protocol`. Ignored names
// are dropped (with their subtree); names that cannot be keys (is_syncable_name) are dropped with a
// warning.
Result<RemoteMap> walk_remote(std::string_view zone, const FolderLister& list);
Result<RemoteMap> walk_remote(const WebDavClient& client, std::string_view zone);

}  // namespace tolvrane

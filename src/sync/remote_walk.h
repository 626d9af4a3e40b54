#pragma once
// The remote walk: the zone listed folder by folder, one depth-1 PROPFIND each.

#include <cstddef>
#include <functional>
#include <string>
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

// Every entry below `zone`, keyed by path; an entry's `name` is left empty (it is its key's last
// piece). A 404 on the zone itself fails with `not_found`;
// a 404 on a deeper folder leaves that subtree out. Each folder is listed once; a listing that
// names anything but a direct child of the listed folder fails with `protocol`. Ignored names
// are dropped (with their subtree); names that cannot be keys (is_syncable_name, or a path the
// reader could not take as UTF-8) are dropped with a warning.
// With `connections` above 1, up to that many folders are listed at once, `list` being called
// from as many threads (it must be safe for that); the first failure ends the walk: no folder
// is listed after it, the listings under way are awaited, and the failure is the result. With 1
// the folders are listed one after another on the calling thread, depth first.
// The names dropped with a warning are listed in `left_out` when given.
// With `unlisted`, a folder below the zone whose listing fails for a reason of its own (a
// refusal of that request; a 5xx or a transport error while the zone still answers) does not
// end the walk: it is left out with one warning, listed in `left_out` with its reason and in
// `unlisted->folders`; its entry stays in the map, nothing below it is there.
struct UnlistedFolders {
  std::function<bool()> zone_answers;  // asked after a failure that may be the zone's
  std::vector<std::string> folders;    // the folders left out, in key order
};
Result<RemoteMap> walk_remote(std::string_view zone, const FolderLister& list, std::size_t connections = 1,
                              std::vector<LeftOutItem>* left_out = nullptr, UnlistedFolders* unlisted = nullptr);
// The pass's walk: kListingConnections listings at once, the zone asked again (PROPFIND,
// depth 0) after a failure that may be its own.
Result<RemoteMap> walk_remote(const WebDavClient& client, std::string_view zone,
                              std::vector<LeftOutItem>* left_out = nullptr,
                              std::vector<std::string>* unlisted = nullptr);

}  // namespace tolvrane

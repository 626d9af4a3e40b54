#include "sync/remote_walk.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "log.h"
#include "sync/ignore.h"
#include "sync/paths.h"
#include "utf8.h"

namespace tolvrane {

namespace {

// The piece of `path` directly below `folder`, or none when `path` is anything else (the
// folder itself, an ancestor, a deeper entry, another spelling of the folder).
std::optional<std::string_view> direct_child(std::string_view folder, std::string_view path) {
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view piece = path.substr(folder.size() + 1);
  if (piece.find('/') != std::string_view::npos || piece == "." || piece == "..") return std::nullopt;
  return piece;
}

}  // namespace

Result<RemoteMap> walk_remote(std::string_view zone, const FolderLister& list) {
  RemoteMap remote;
  std::vector<std::string> stack{std::string(zone)};
  std::unordered_set<std::string> listed;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!listed.insert(folder).second) continue;

    auto entries = list(folder);
    if (!entries) {
      // A folder that vanished since its parent was listed is left out; the zone itself
      // answering 404 is a failure, since counting it empty would delete every local file.
      if (entries.error().kind() == ErrorKind::NotFound && folder != zone) continue;
      return std::move(entries).error();
    }

    std::vector<std::string> subfolders;
    for (RemoteEntry& entry : entries.value()) {
      auto piece = direct_child(folder, entry.path);
      if (!piece) {
        return AppError::protocol(
            fmt::format("réponse inattendue pour {} : {} n'est pas dans ce dossier", folder, entry.path));
      }
      const std::string_view name = entry.name.empty() ? *piece : std::string_view(entry.name);
      if (is_ignored(name)) continue;
      if (!is_syncable_name(*piece)) {
        logging::logger("tolvrane_drive_lib::sync")
            .warn("élément distant ignoré, nom impossible à reproduire localement : {}", utf8::sanitized(entry.path));
        continue;
      }
      if (entry.is_dir) subfolders.push_back(entry.path);
      std::string key = entry.path;
      remote.insert_or_assign(std::move(key), std::move(entry));
    }
    // Pushed after the listing so that a later entry of the same path decides what it is.
    for (std::string& sub : subfolders) {
      auto it = remote.find(sub);
      if (it != remote.end() && it->second.is_dir && !listed.contains(sub)) stack.push_back(std::move(sub));
    }
  }
  return remote;
}

}  // namespace tolvrane

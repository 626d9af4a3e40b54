#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "webdav/entity_tag.h"

namespace tolvrane {

// One listed remote item. `path` is the server's path, percent-decoded, no trailing "/".
struct RemoteEntry {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> lastModified;
  // The href was not UTF-8: the path holds U+FFFD where the drive's name has other bytes, so no
  // request made from it would reach the entry.
  bool path_replaced = false;
  // The drive's entity tag of a file (getetag), as listed, weak or strong: it changes with an
  // edit that keeps the size within the same second. None when the server gives none.
  std::optional<std::string> etag = std::nullopt;

  bool operator==(const RemoteEntry&) const = default;
};

// Whether two entity tags name two versions: both known and not the same version (EntityTag).
// Unknown on either side tells nothing.
inline bool tags_differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && !EntityTag(*a).same_version(EntityTag(*b));
}

// {"path","name","isDir","size","lastModified"} in that order, absent values as null (the
// entity tag is the engine's own business and stays out of it).
inline nlohmann::ordered_json to_json(const RemoteEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = e.path;
  j["name"] = e.name;
  j["isDir"] = e.is_dir;
  j["size"] = e.size ? nlohmann::ordered_json(*e.size) : nlohmann::ordered_json(nullptr);
  j["lastModified"] = e.lastModified ? nlohmann::ordered_json(*e.lastModified) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace tolvrane

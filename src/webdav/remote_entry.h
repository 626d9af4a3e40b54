#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// Whether two entity tags name two versions: both known and different once a weak mark is set
// aside (a server may call a version's tag weak while it is new, as Apache does within the second
// of the last write, and strong later). Unknown on either side tells nothing.
inline bool tags_differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  std::string_view x = *a, y = *b;
  if (x.starts_with("W/")) x.remove_prefix(2);
  if (y.starts_with("W/")) y.remove_prefix(2);
  return x != y;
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

/*
 * Turns the engine's status, activities and transfer progress into the JSON objects sent to the
 * page, and builds activities from a key. Each enumeration gets a fixed lower-case string,
 * optional values become JSON null, and ordered_json keeps the keys in the order they are set.
 * make_activity uses activity_name and unix_now, so an activity carries the key's last segment and
 * the whole seconds at which it was made.
 */
#include "sync/events.h"

#include <chrono>
#include <utility>

namespace tolvrane {

using nlohmann::ordered_json;

std::string_view phase_name(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::Disabled: return "disabled";
    case SyncPhase::Idle: return "idle";
    case SyncPhase::Syncing: return "syncing";
    case SyncPhase::Error: return "error";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to SyncPhase;
  // it is shown as "disabled".
  return "disabled";
}

std::string_view activity_kind_name(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::Downloaded: return "downloaded";
    case ActivityKind::Uploaded: return "uploaded";
    case ActivityKind::Moved: return "moved";
    case ActivityKind::Folder: return "folder";
    case ActivityKind::Removed: return "removed";
    case ActivityKind::Pushed: return "pushed";
    case ActivityKind::Conflict: return "conflict";
  }
  // The same fallback for an out-of-range kind: it is shown as "downloaded".
  return "downloaded";
}

// Any value other than Up reads as "down".
std::string_view direction_name(Direction direction) { return direction == Direction::Up ? "up" : "down"; }

ordered_json to_json(const SyncStatus& status) {
  ordered_json out = ordered_json::object();
  out["phase"] = phase_name(status.phase);
  out["message"] = status.message ? ordered_json(*status.message) : ordered_json(nullptr);
  out["lastSync"] = status.last_sync ? ordered_json(*status.last_sync) : ordered_json(nullptr);
  // Built even when there are no items, so "leftOut" is [] rather than missing or null.
  ordered_json left_out = ordered_json::array();
  for (const auto& item : status.left_out) {
    ordered_json one = ordered_json::object();
    one["path"] = item.path;
    one["name"] = item.name;
    one["reason"] = item.reason;
    // Only for a folder that holds such files: every other item is sent as it always was.
    if (item.local_files > 0) one["localFiles"] = item.local_files;
    left_out.push_back(std::move(one));
  }
  out["leftOut"] = std::move(left_out);
  return out;
}

ordered_json to_json(const Activity& activity) {
  ordered_json out = ordered_json::object();
  out["kind"] = activity_kind_name(activity.kind);
  out["name"] = activity.name;
  out["path"] = activity.path;
  out["at"] = activity.at;
  return out;
}

ordered_json to_json(const TransferProgress& progress) {
  ordered_json out = ordered_json::object();
  out["name"] = progress.name;
  out["direction"] = direction_name(progress.direction);
  out["done"] = progress.done;
  // An unknown total is sent as null, unlike "done", which is always a number.
  out["total"] = progress.total ? ordered_json(*progress.total) : ordered_json(nullptr);
  return out;
}

std::string activity_name(const std::string& path) {
  auto slash = path.rfind('/');
  // The last segment after the last "/": "a/b/c.txt" gives "c.txt", "c.txt" stays whole, and "a/"
  // gives "".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Activity make_activity(ActivityKind kind, const std::string& path) {
  return Activity{kind, activity_name(path), path, unix_now()};
}

std::int64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace tolvrane

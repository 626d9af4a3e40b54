#pragma once
// What the engine tells the page: the status record, activities and transfer progress.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvrane {

enum class SyncPhase { Disabled, Idle, Syncing, Error };

// An item a pass skipped, left as it is on both sides until a later pass syncs it: its key, its
// last segment and the French message of what refused it. A folder left out whole also says how
// many of the files below it are on this computer only (0 for anything else).
struct LeftOutItem {
  std::string path;
  std::string name;
  std::string reason;
  std::uint64_t local_files = 0;

  bool operator==(const LeftOutItem&) const = default;
};

struct SyncStatus {
  SyncPhase phase = SyncPhase::Disabled;
  std::optional<std::string> message;
  std::optional<std::int64_t> last_sync;
  // What the last successful pass left out; a pass under way or failed carries it over.
  std::vector<LeftOutItem> left_out = {};

  bool operator==(const SyncStatus&) const = default;
};

enum class ActivityKind { Downloaded, Uploaded, Moved, Folder, Removed, Pushed, Conflict };

struct Activity {
  ActivityKind kind = ActivityKind::Downloaded;
  std::string name;
  std::string path;
  std::int64_t at = 0;

  bool operator==(const Activity&) const = default;
};

enum class Direction { Down, Up };

struct TransferProgress {
  std::string name;
  Direction direction = Direction::Down;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;

  bool operator==(const TransferProgress&) const = default;
};

// The JSON strings of the enumerations ("idle", "downloaded", "up", ...).
std::string_view phase_name(SyncPhase phase);
std::string_view activity_kind_name(ActivityKind kind);
std::string_view direction_name(Direction direction);

// The payloads of "sync:status", "sync:activity" and "sync:progress": every key always present,
// in this order, absent values as null ("leftOut" of the status an array, [] when empty; an
// item's "localFiles" only when above 0).
nlohmann::ordered_json to_json(const SyncStatus& status);
nlohmann::ordered_json to_json(const Activity& activity);
nlohmann::ordered_json to_json(const TransferProgress& progress);

// The last segment of a key (the whole key when it has no "/").
std::string activity_name(const std::string& path);
// An activity for `path`, stamped with unix_now().
Activity make_activity(ActivityKind kind, const std::string& path);

// The engine's sink; implementations never throw and never fail.
class SyncEvents {
 public:
  virtual ~SyncEvents() = default;
  virtual void emit_activity(const Activity& activity) = 0;
  virtual void emit_progress(const TransferProgress& progress) = 0;
};
using SyncEventsHandle = std::shared_ptr<SyncEvents>;

// Whole seconds since 1970 (0 before 1970).
std::int64_t unix_now();

}  // namespace tolvrane

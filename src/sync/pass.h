#pragma once
// One sync pass: plan (remote walk, local walk, rows, three-way comparison), then execute.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "state/store.h"
#include "sync/events.h"
#include "sync/local_folder.h"
#include "webdav/client.h"

namespace tolvrane {

struct PassContext {
  WebDavClient client;
  std::filesystem::path sync_root;
  std::string sync_zone;
  std::string device_name;
  StateStore store;
  SyncEventsHandle events;
  // The door to the sync folder; none: the pass opens the real one at sync_root (tests give an
  // in-memory twin).
  std::shared_ptr<LocalFolder> folder = {};
};

struct SyncReport {
  std::vector<std::string> conflicts;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t renamed = 0;
  std::uint64_t deleted_local = 0;
  std::uint64_t deleted_remote = 0;
  // The items skipped for a reason of their own, in the order they were met.
  std::vector<LeftOutItem> left_out = {};

  bool operator==(const SyncReport&) const = default;
};

enum class SyncActionKind { Download, Upload, Conflict, DeleteLocal, DeleteRemote, Move };

struct LocalEntry {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_dir = false;
  // Which file it is (st_dev, st_ino; 0 when not known). Not part of what it looks like, so not
  // compared: it only tells a rename of that very file from a copy given its size and time.
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;  // the nanoseconds of the last-write time
  // When the file was made (whole seconds; 0 when the file system does not say): a file made
  // after its row was read is another file, whatever size and time it was given.
  std::int64_t born = 0;

  LocalEntry() = default;
  LocalEntry(std::uint64_t size_, std::int64_t mtime_, bool is_dir_, std::uint64_t dev_ = 0, std::uint64_t ino_ = 0,
             std::int64_t mtime_ns_ = 0)
      : size(size_), mtime(mtime_), is_dir(is_dir_), dev(dev_), ino(ino_), mtime_ns(mtime_ns_) {}

  bool operator==(const LocalEntry& o) const { return size == o.size && mtime == o.mtime && is_dir == o.is_dir; }
};

// One planned file action, with what it was planned from, so that carrying it out needs nothing
// else of the pass: the drive's entry, the local entry and the stored row of `path` (each null
// when that view had none). For a Move, `remote` and `row` are those of `from`, which the move
// replaces, and `local` is the new file's. They point into the maps of the plan that holds the
// action.
struct SyncAction {
  std::string path;
  SyncActionKind kind = SyncActionKind::Download;
  std::string from;  // Move only: the old key
  // Move only: the row cannot tell whether the new file is the vanished one, so the bytes are
  // compared with the drive's first (moved only when equal, else sent and the old one deleted).
  bool verify = false;
  const RemoteEntry* remote = nullptr;
  const LocalEntry* local = nullptr;
  const EntryRow* row = nullptr;

  // The same step: the same kind on the same keys (what it was planned from is not compared).
  bool operator==(const SyncAction& other) const {
    return path == other.path && kind == other.kind && from == other.from;
  }
};

// One planned folder step, with what it was planned from, as a file action carries it: the drive's
// entry, the local entry and the stored row of `key` (each null when that view had none). They
// point into the maps of the plan that holds the step.
struct FolderStep {
  std::string key;
  const RemoteEntry* remote = nullptr;
  const LocalEntry* local = nullptr;
  const EntryRow* row = nullptr;
};

// Hashes a key by its bytes, whatever holds them, so that a map keyed by std::string is searched
// with a std::string_view (or a literal) without a copy of the key made for each look-up.
// Not noexcept, on purpose: the standard library then keeps each key's hash in its node (as it
// does for std::hash<std::string>), and a look-up compares hashes before it compares paths.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <class Entry>
using PathMap = std::unordered_map<std::string, Entry, PathHash, std::equal_to<>>;

// The three views of a pass, each keyed by remote-style path ("/Zone/a/b.txt"). The rows a pass
// reads keep their path in the key alone (an EntryRow's own `path` is empty there).
using RemoteMap = PathMap<RemoteEntry>;
using LocalMap = PathMap<LocalEntry>;
using RowMap = PathMap<EntryRow>;
// Uploads this device began and did not record, by key.
using UploadMap = PathMap<UploadBegun>;

// The actions and folder steps point into the plan's own maps, whose entries keep their place
// when the plan moves; a copy would point into the original's, so the plan only moves.
struct PassPlan {
  PassPlan() = default;
  PassPlan(PassPlan&&) = default;
  PassPlan& operator=(PassPlan&&) = default;
  PassPlan(const PassPlan&) = delete;
  PassPlan& operator=(const PassPlan&) = delete;

  RemoteMap remote;
  LocalMap local;
  RowMap rows;
  std::uint64_t generation = 0;  // store generation the rows were read at
  UploadMap uploads;
  std::optional<std::int64_t> walked_at;  // when the local walk began (whole seconds)
  std::vector<SyncAction> actions;
  std::vector<FolderStep> dirs_to_record;
  std::vector<FolderStep> dirs_to_create_local;
  std::vector<FolderStep> dirs_to_create_remote;
  std::vector<FolderStep> dirs_to_remove_local;
  std::vector<FolderStep> dirs_to_delete_remote;
  std::vector<FolderStep> dirs_to_forget;
  // Names the walks dropped with a warning (they cannot be keys or local names).
  std::vector<LeftOutItem> left_out = {};
  // Folders whose content one side could not read (a listing or a local folder that failed for
  // a reason of its own): nothing at or below them is planned, not even a change of type.
  std::vector<std::string> held_folders = {};
};

// Plans and executes one pass. Blocks; run it on a worker thread.
Result<SyncReport> run_pass(const PassContext& ctx);

}  // namespace tolvrane

#pragma once
// One sync pass: plan (remote walk, local walk, rows, three-way comparison), then execute.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "state/store.h"
#include "sync/events.h"
#include "webdav/client.h"

namespace tolvrane {

struct PassContext {
  WebDavClient client;
  std::filesystem::path sync_root;
  std::string sync_zone;
  std::string device_name;
  StateStore store;
  SyncEventsHandle events;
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

  bool operator==(const LocalEntry&) const = default;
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
  const RemoteEntry* remote = nullptr;
  const LocalEntry* local = nullptr;
  const EntryRow* row = nullptr;

  // The same step: the same kind on the same keys (what it was planned from is not compared).
  bool operator==(const SyncAction& other) const {
    return path == other.path && kind == other.kind && from == other.from;
  }
};

// The three views of a pass, each keyed by remote-style path ("/Zone/a/b.txt").
using RemoteMap = std::unordered_map<std::string, RemoteEntry>;
using LocalMap = std::unordered_map<std::string, LocalEntry>;
using RowMap = std::unordered_map<std::string, EntryRow>;

// The actions point into the plan's own maps, whose entries keep their place when the plan
// moves; a copy would point into the original's, so the plan only moves.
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
  std::vector<SyncAction> actions;
  std::vector<std::string> dirs_to_record;
  std::vector<std::string> dirs_to_create_local;
  std::vector<std::string> dirs_to_create_remote;
  std::vector<std::string> dirs_to_remove_local;
  std::vector<std::string> dirs_to_delete_remote;
  std::vector<std::string> dirs_to_forget;
  // Names the walks dropped with a warning (they cannot be keys or local names).
  std::vector<LeftOutItem> left_out = {};
};

// Plans and executes one pass. Blocks; run it on a worker thread.
Result<SyncReport> run_pass(const PassContext& ctx);

}  // namespace tolvrane

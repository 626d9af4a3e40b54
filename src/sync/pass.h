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

  bool operator==(const SyncReport&) const = default;
};

enum class SyncActionKind { Download, Upload, Conflict, DeleteLocal, DeleteRemote, Move };

struct SyncAction {
  std::string path;
  SyncActionKind kind = SyncActionKind::Download;
  std::string from;  // Move only: the old key

  bool operator==(const SyncAction&) const = default;
};

struct LocalEntry {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_dir = false;

  bool operator==(const LocalEntry&) const = default;
};

// The three views of a pass, each keyed by remote-style path ("/Zone/a/b.txt").
using RemoteMap = std::unordered_map<std::string, RemoteEntry>;
using LocalMap = std::unordered_map<std::string, LocalEntry>;
using RowMap = std::unordered_map<std::string, EntryRow>;

struct PassPlan {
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
};

// Plans and executes one pass. Blocks; run it on a worker thread.
Result<SyncReport> run_pass(const PassContext& ctx);

}  // namespace tolvrane

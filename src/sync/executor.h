#pragma once
// The executor shared by the files of the sync layer that carry out a pass: the phases
// (execute.cpp), the settling of names that changed type (type_changes.cpp) and the conflict
// copies and folders set aside (conflict.cpp). Internal to src/sync.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "log.h"
#include "sync/pass.h"
#include "sync/planning.h"
#include "sync/transfers.h"
#include "sync/type_changes.h"

namespace tolvrane {

inline spdlog::logger& sync_log() { return logging::logger("tolvrane_drive_lib::sync"); }

inline std::string last_piece(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

inline bool is_below(std::string_view key, std::string_view dir) {
  return key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/';
}

// Carries out one plan, phase after phase. Each phase has its function; each file action reads
// what it needs from the action itself (the drive's entry, the local file and the row it was
// planned from), and the executor keeps only what the phases tell each other: the files whose
// action was skipped and the local folders set aside whole.
class Executor {
 public:
  Executor(const PassContext& ctx, const PassPlan& plan) : ctx_(ctx), plan_(plan), gen_(plan.generation) {}
  Result<SettledTypeChanges> settle(const std::vector<TypeChange>& changes);
  Result<SyncReport> run();

 private:
  // The phases and what they share (execute.cpp).
  void note_folders_set_aside();
  Status record_dirs();
  Status create_local_dirs();
  Status create_remote_dirs();
  Status run_file_actions();
  Status file_actions();
  Status upload_overlapped(const SyncAction& action);
  Status finish_upload();
  Status remove_local_dirs();
  Status delete_remote_dirs();
  Status forget_dirs();
  Status still_current() const;
  Status skip_if_item_failure(const std::string& key, Status status, bool folder);
  bool zone_answers() const;
  bool name_refused(const std::string& key, const AppError& error) const;
  bool inside_skipped(const std::string& key) const;
  void report(ActivityKind kind, const std::string& key) const;
  bool is_set_aside(const std::string& key) const;
  bool inside_set_aside(const std::string& key) const;
  bool inside_folder_gone_on_drive(const std::string& key) const;
  bool holds_kept_file(const std::string& dir) const;
  Status create_local_dir(const std::string& key);
  Status run_action(const SyncAction& action);
  static Result<const RemoteEntry*> remote_of(const SyncAction& action);
  Status download(const SyncAction& action);
  Status upload(const SyncAction& action);
  Result<bool> remote_file_as_planned(const std::string& path, const RemoteEntry* planned) const;
  Result<bool> remote_folder_as_planned(const std::string& key) const;
  Status delete_remote(const SyncAction& action);
  Status delete_local(const SyncAction& action);
  Status move(const SyncAction& action);

  // Names that changed type (type_changes.cpp).
  Status yield_local_file(const std::string& key, const std::filesystem::path& local);
  Status settle_one(const TypeChange& change);
  Status give_way_on_drive(const std::string& key, ItemKind kind);
  Result<bool> remote_folder_tree_as_planned(const std::string& key) const;
  Result<bool> remove_unchanged_local_folder(const std::string& key, const std::filesystem::path& local);

  // Conflict copies and folders set aside (conflict.cpp).
  Result<bool> name_is_free(const std::string& copy_key, const std::filesystem::path& copy_local) const;
  Status conflict(const SyncAction& action);
  Status set_folder_aside(const SyncAction& action, const RemoteEntry& entry, const std::filesystem::path& local);
  Status set_aside(const RemoteEntry& entry, const std::filesystem::path& local, std::string& copy_name,
                   std::string& copy_key);

  const PassContext& ctx_;
  const PassPlan& plan_;
  const PassGeneration gen_;
  SyncReport report_;
  std::unordered_set<std::string> kept_;
  std::vector<std::string> set_aside_dirs_;
  std::vector<std::string> skipped_dirs_;  // folders skipped with everything below them
  PendingReadBack read_back_{ctx_, gen_};   // last: it waits for its read-back before the rest goes
};

}  // namespace tolvrane

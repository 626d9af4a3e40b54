#pragma once
// The executor shared by the files of the sync layer that carry out a pass. Internal to src/sync.
//   execute.cpp       the order of the phases, the file actions and what the phases share (the
//                     item-failure rule, the skipped and set-aside names, the activities)
//   folders.cpp       the folder phases: folders recorded, created on either side, removed
//                     locally, deleted on the drive, forgotten
//   type_changes.cpp  the settling of names that changed type, before the plan is carried out
//   conflict.cpp      the conflict copies and the folders set aside
//   second_look.cpp   the drive asked again before a local file goes for what one listing said

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "log.h"
#include "sync/pass.h"
#include "sync/paths.h"
#include "sync/planning.h"
#include "sync/transfers.h"
#include "sync/type_changes.h"

namespace tolvrane {

inline spdlog::logger& sync_log() { return logging::logger("tolvrane_drive_lib::sync"); }

inline bool is_below(std::string_view key, std::string_view dir) {
  return key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/';
}

// Carries out one plan, phase after phase. Each phase has its function; each file action and
// folder step reads what it needs from itself (the drive's entry, the local entry and the row it
// was planned from), a file action's local path is worked out once when it is taken up, and the
// executor keeps only what the phases tell each other: the files whose action was skipped and the
// local folders set aside whole.
class Executor {
 public:
  Executor(const PassContext& ctx, const PassPlan& plan) : ctx_(ctx), plan_(plan), gen_(plan.generation) {}
  Result<SettledTypeChanges> settle(const std::vector<TypeChange>& changes);
  Result<SyncReport> run();

 private:
  using Path = std::filesystem::path;

  // The order of the phases and what they share (execute.cpp).
  void note_folders_set_aside();
  Status still_current() const;
  Status skip_if_item_failure(const std::string& key, Status status, bool folder, const Path* local = nullptr);
  bool concerns_item_alone(const std::string& key, const Path* local, const AppError& error) const;
  bool zone_answers() const;
  bool name_refused(const std::string& key, const Path* local, const AppError& error) const;
  bool inside_skipped(const std::string& key) const;
  void report(ActivityKind kind, const std::string& key) const;
  bool is_set_aside(const std::string& key) const;
  bool inside_set_aside(const std::string& key) const;

  // The file actions (execute.cpp).
  Status run_file_actions();
  Status file_actions();
  Status file_action(const SyncAction& action);
  Status upload_overlapped(const SyncAction& action);
  Status finish_upload();
  Status take_up(const SyncAction& action);
  Status run_action(const SyncAction& action, const Path& local);
  static Result<const RemoteEntry*> remote_of(const SyncAction& action);
  Status download(const SyncAction& action, const Path& local);
  Status upload(const SyncAction& action, const Path& local);
  Result<bool> remote_file_as_planned(const std::string& path, const RemoteEntry* planned) const;
  Result<bool> delete_drive_file_as_planned(const std::string& path, const RemoteEntry* planned,
                                            bool* already_gone = nullptr);
  Status delete_remote(const SyncAction& action);
  Status delete_local(const SyncAction& action, const Path& local);
  Status move(const SyncAction& action, const Path& local);
  Result<bool> moved_file_is_the_same(const SyncAction& action, const Path& local);
  Status send_instead_of_move(const SyncAction& action, const Path& local);

  // The folder phases (folders.cpp).
  Status record_dirs();
  Status create_local_dirs();
  Status create_remote_dirs();
  Status remove_local_dirs();
  Status delete_remote_dirs();
  Status forget_dirs();
  Status create_local_dir(const FolderStep& step);
  Result<bool> remote_folder_as_planned(const std::string& key) const;
  bool inside_folder_gone_on_drive(const std::string& key) const;
  bool holds_kept_file(const std::string& dir) const;

  // Names that changed type (type_changes.cpp).
  Status yield_local_file(const FolderStep& step, const Path& local);
  Status settle_one(const TypeChange& change);
  Result<bool> give_way_on_drive(const std::string& key, ItemKind kind);
  Result<bool> remote_folder_tree_as_planned(const std::string& key) const;
  Result<bool> remove_unchanged_local_folder(const std::string& key, const Path& local);

  // The second look at the drive (second_look.cpp). What the drive says of a name now.
  enum class DriveSays { Absent, File, Folder, Unknown };
  void count_second_looks();
  DriveSays look_again(const std::string& key);
  // Whether the drive says `expected` of `key` again; when it does not (or cannot be asked), the
  // key is kept with its row, and so is every folder above it.
  bool drive_confirms(const std::string& key, DriveSays expected);
  bool holds_unconfirmed(const std::string& dir) const;

  // Conflict copies and folders set aside (conflict.cpp).
  Result<bool> name_is_free(const std::string& copy_key, const Path& copy_local) const;
  Status conflict(const SyncAction& action, const Path& local);
  Status set_folder_aside(const SyncAction& action, const RemoteEntry& entry, const Path& local);
  struct SetAside;
  Status send_copy(const RemoteEntry& entry, SetAside& aside);
  // The local item at `local` renamed to a free conflict name; gives that name, its key and its
  // local path.
  struct SetAside {
    std::string name;
    std::string key;
    Path local;
    std::optional<LocalEntry> file;  // the file set aside as it was just before (none: a folder)
  };
  // `max_name` bounds the name in bytes.
  Result<SetAside> set_aside(const RemoteEntry& entry, const Path& local, std::size_t max_name = kNameMax);

  const PassContext& ctx_;
  const PassPlan& plan_;
  const PassGeneration gen_;
  SyncReport report_;
  std::unordered_set<std::string> kept_;
  std::vector<std::string> set_aside_dirs_;
  std::vector<std::string> skipped_dirs_;  // folders skipped with everything below them
  std::vector<std::string> unconfirmed_;   // local files kept, the drive not confirming their change
  std::optional<std::unordered_map<std::string, std::size_t>> second_look_counts_;  // by folder
  // Folders listed for a second look: their entries (path, whether a folder); none when the
  // listing failed.
  std::unordered_map<std::string, std::optional<std::unordered_map<std::string, bool>>> folder_listings_;
  PendingReadBack read_back_{ctx_, gen_};   // last: it waits for its read-back before the rest goes
};

}  // namespace tolvrane

#include "sync/execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "log.h"
#include "sync/conflict_name.h"
#include "sync/ignore.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/planning.h"
#include "sync/transfers.h"

namespace tolvrane {

namespace {

spdlog::logger& sync_log() { return logging::logger("tolvrane_drive_lib::sync"); }

std::string last_piece(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool is_below(std::string_view key, std::string_view dir) {
  return key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/';
}

// The local file an action was planned from, in the form local_stat gives: none when the plan
// saw nothing there. A folder in the plan never matches a file on disk, so an action over it is
// skipped.
std::optional<LocalStat> planned_file(const SyncAction& action) {
  if (!action.local) return std::nullopt;
  if (action.local->is_dir) return LocalStat{std::uint64_t(-1), -1};
  return LocalStat{action.local->size, action.local->mtime};
}

bool over_local_folder(const SyncAction& action) { return action.local && action.local->is_dir; }

// A conflict of a drive file with a local folder of its name sets the whole folder aside.
bool sets_folder_aside(const SyncAction& action) {
  return action.kind == SyncActionKind::Conflict && over_local_folder(action);
}

}  // namespace

bool is_item_failure(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::ReadOnly:
    case ErrorKind::AlreadyExists:
    case ErrorKind::MissingParent:
      return true;
    case ErrorKind::Http:
      // A refusal of this request (400, 414 URI too long, 422, ...), not the server's state.
      return error.status() >= 400 && error.status() < 500 && error.status() != 408 && error.status() != 429;
    case ErrorKind::Other: {
      // A local system call that failed for a reason of this one name.
      const int err = error.system_errno();
      for (int item : {ENAMETOOLONG, EILSEQ, EINVAL, EEXIST, ENOTDIR, EISDIR, EACCES, EPERM, ETXTBSY}) {
        if (err == item) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

namespace {

// Carries out one plan, phase after phase. Each phase has its function; each file action reads
// what it needs from the action itself (the drive's entry, the local file and the row it was
// planned from), and the executor keeps only what the phases tell each other: the files whose
// action was skipped and the local folders set aside whole.
class Executor {
 public:
  Executor(const PassContext& ctx, const PassPlan& plan) : ctx_(ctx), plan_(plan), gen_(plan.generation) {}

  // Before the plan is carried out: the names that changed type with a row to go by. Only
  // those; the plan itself is made again afterwards when anything was done.
  Result<SettledTypeChanges> settle(const std::vector<TypeChange>& changes) {
    SettledTypeChanges settled;
    for (const auto& change : changes) {
      TOLVRANE_TRY(still_current());
      auto done = settle_one(change);
      if (done.ok()) {
        settled.replan = true;
        continue;
      }
      TOLVRANE_TRY(skip_if_item_failure(change.key, std::move(done), true));
    }
    settled.report = report_;
    settled.left_out = skipped_dirs_;
    return settled;
  }

  Result<SyncReport> run() {
    note_folders_set_aside();
    TOLVRANE_TRY(record_dirs());
    TOLVRANE_TRY(create_local_dirs());
    TOLVRANE_TRY(create_remote_dirs());
    TOLVRANE_TRY(run_file_actions());
    TOLVRANE_TRY(remove_local_dirs());
    TOLVRANE_TRY(delete_remote_dirs());
    TOLVRANE_TRY(forget_dirs());
    return report_;
  }

 private:
  // A drive file meeting a local folder of its name sets the whole folder aside. Nothing below
  // that folder is created or sent under the name, which is a file on the drive; the next pass
  // finds the folder under its new name.
  void note_folders_set_aside() {
    for (const auto& action : plan_.actions) {
      if (sets_folder_aside(action)) set_aside_dirs_.push_back(action.path);
    }
  }

  // Phase 1: rows for folders present on both sides.
  Status record_dirs() {
    for (const auto& key : plan_.dirs_to_record) {
      TOLVRANE_TRY(still_current());
      TOLVRANE_TRY(ctx_.store.put_dir(key, gen_));
    }
    return {};
  }

  // Phase 2: local folders that exist only on the drive, parents first.
  Status create_local_dirs() {
    for (const auto& key : plan_.dirs_to_create_local) {
      TOLVRANE_TRY(still_current());
      if (inside_skipped(key)) continue;
      TOLVRANE_TRY(skip_if_item_failure(key, create_local_dir(key), true));
    }
    return {};
  }

  // Phase 3: drive folders that exist only in the local folder, parents first.
  Status create_remote_dirs() {
    for (const auto& key : plan_.dirs_to_create_remote) {
      TOLVRANE_TRY(still_current());
      if (is_set_aside(key) || inside_set_aside(key)) continue;
      if (inside_folder_gone_on_drive(key)) {
        // Its parent is gone on the drive and not re-created in this pass, so the MKCOL cannot
        // land. The parent loses its row below; the next pass creates both, parents first.
        continue;
      }
      if (inside_skipped(key)) continue;
      auto made = ctx_.client.mkcol(key);
      if (!made.ok() && made.error().kind() != ErrorKind::AlreadyExists) {
        TOLVRANE_TRY(skip_if_item_failure(key, std::move(made), true));
        continue;
      }
      report(ActivityKind::Folder, key);
      TOLVRANE_TRY(ctx_.store.put_dir(key, gen_));
    }
    return {};
  }

  // Phase 4: the file actions, the folders set aside first, before any action below them.
  // However it ends, the last upload's read-back is answered (and reported) before anything
  // else happens; its failure comes first, as it came before what follows it.
  Status run_file_actions() {
    Status status = file_actions();
    Status last = finish_upload();
    return last.ok() ? status : last;
  }

  Status file_actions() {
    std::vector<const SyncAction*> ordered;
    ordered.reserve(plan_.actions.size());
    for (const auto& action : plan_.actions) {
      if (sets_folder_aside(action)) ordered.push_back(&action);
    }
    for (const auto& action : plan_.actions) {
      if (!sets_folder_aside(action)) ordered.push_back(&action);
    }
    for (const SyncAction* action : ordered) {
      // Only uploads overlap one another: any other action starts once the last upload is done.
      if (action->kind != SyncActionKind::Upload) TOLVRANE_TRY(finish_upload());
      TOLVRANE_TRY(still_current());
      if (inside_set_aside(action->path)) {
        // Its file moved with the folder set aside; the next pass sees it under the new name.
        kept_.insert(action->path);
        continue;
      }
      if (inside_skipped(action->path)) {
        kept_.insert(action->path);
        continue;
      }
      if (action->kind == SyncActionKind::Upload) {
        TOLVRANE_TRY(upload_overlapped(*action));
        continue;
      }
      TOLVRANE_TRY(skip_if_item_failure(action->path, run_action(*action), false));
    }
    return {};
  }

  // An upload whose read-back is answered while the next file's PUT goes out (on a second
  // connection): this PUT overlaps the previous upload's read-back, which is then waited for and
  // settled before this upload's own outcome counts.
  Status upload_overlapped(const SyncAction& action) {
    auto sent = send_file(ctx_, action.path);
    TOLVRANE_TRY(finish_upload());
    if (!sent.ok()) return skip_if_item_failure(action.path, std::move(sent).error(), false);
    read_back_.start(action.path, *sent);
    return {};
  }

  // The upload in flight, if any: its row is written once its read-back answered, and only then
  // is it reported.
  Status finish_upload() {
    auto done = read_back_.finish();
    if (!done) return {};
    if (!done->status.ok()) return skip_if_item_failure(done->path, std::move(done->status), false);
    report(ActivityKind::Uploaded, done->path);
    report_.sent += 1;
    return {};
  }

  // Phase 5: local folders gone on the drive, children first.
  Status remove_local_dirs() {
    for (const auto& key : plan_.dirs_to_remove_local) {
      TOLVRANE_TRY(still_current());
      const bool set_aside = is_set_aside(key);
      if (set_aside || inside_set_aside(key)) {
        // Not removed but set aside with everything in it, and the key now holds the drive's
        // file with its fresh row: only the rows of what the folder held go.
        if (set_aside) {
          const std::string prefix = key + "/";
          for (const auto& [path, row] : plan_.rows) {
            if (path.compare(0, prefix.size(), prefix) == 0) TOLVRANE_TRY(ctx_.store.remove_entry(path, gen_));
          }
        }
        continue;
      }
      auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
      if (!local.ok()) {
        return std::move(local).error();
      }
      // rmdir never removes a folder that still holds something: a file the pass did not
      // delete (ignored, created since planning) keeps its folder.
      (void)::rmdir(local->c_str());
      TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
      report_.deleted_local += 1;
    }
    return {};
  }

  // Phase 6: drive folders gone locally, children first.
  Status delete_remote_dirs() {
    for (const auto& key : plan_.dirs_to_delete_remote) {
      TOLVRANE_TRY(still_current());
      bool as_planned = !holds_kept_file(key);
      if (as_planned) {
        auto checked = remote_folder_as_planned(key);
        if (!checked.ok()) {
          return std::move(checked).error();
        }
        as_planned = *checked;
      }
      if (!as_planned) {
        sync_log().warn("{} n'est pas supprimé sur le serveur : son contenu a changé pendant la synchronisation", key);
        kept_.insert(key);
        continue;
      }
      auto deleted = ctx_.client.delete_path(key, ItemKind::Folder);
      if (!deleted.ok() && deleted.error().kind() != ErrorKind::NotFound) {
        return std::move(deleted).error();
      }
      TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
      report(ActivityKind::Pushed, key);
      report_.deleted_remote += 1;
    }
    return {};
  }

  // Phase 7: rows of folders gone on both sides. Where a file has taken the name on one side,
  // its own action wrote its row over the folder's, and that row stays.
  Status forget_dirs() {
    for (const auto& key : plan_.dirs_to_forget) {
      TOLVRANE_TRY(still_current());
      auto l = plan_.local.find(key);
      auto r = plan_.remote.find(key);
      if ((l != plan_.local.end() && !l->second.is_dir) || (r != plan_.remote.end() && !r->second.is_dir)) continue;
      TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    }
    return {};
  }

  // Once the table was emptied (sign-out, another folder, zone or server), what this pass saw
  // no longer describes what is synchronised: touch nothing more.
  Status still_current() const {
    if (ctx_.store.generation() != gen_) {
      return AppError::cleared_during_pass();
    }
    return {};
  }

  // One item that fails for a reason that will not change by itself (a name the local file
  // system or the server refuses, a name taken by something else) is skipped with one warning,
  // and the pass goes on; a folder takes everything below it along. What concerns the whole
  // drive or the local folder (credentials, the network, protocol, the state database, quota,
  // server errors, the local folder gone) still ends the pass.
  Status skip_if_item_failure(const std::string& key, Status status, bool folder) {
    if (status.ok() || !(is_item_failure(status.error()) || name_refused(key, status.error()))) return status;
    if (!check_local_root(ctx_.sync_root).ok()) return status;
    sync_log().warn("{} ignoré : {}", key, status.error().message());
    kept_.insert(key);
    if (folder) skipped_dirs_.push_back(key);
    return {};
  }

  // Some file systems refuse a name they cannot hold with "No such file or directory" (exFAT
  // through FUSE): a refusal of the name when the folder it goes in is there.
  bool name_refused(const std::string& key, const AppError& error) const {
    if (error.kind() != ErrorKind::Other || error.system_errno() != ENOENT) return false;
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
    if (!local.ok()) return false;
    std::error_code ec;
    return std::filesystem::is_directory(local->parent_path(), ec);
  }

  bool inside_skipped(const std::string& key) const {
    return std::any_of(skipped_dirs_.begin(), skipped_dirs_.end(),
                       [&](const std::string& dir) { return key == dir || is_below(key, dir); });
  }

  void report(ActivityKind kind, const std::string& key) const {
    if (ctx_.events) {
      ctx_.events->emit_activity(make_activity(kind, key));
    }
  }

  bool is_set_aside(const std::string& key) const {
    return std::find(set_aside_dirs_.begin(), set_aside_dirs_.end(), key) != set_aside_dirs_.end();
  }

  bool inside_set_aside(const std::string& key) const {
    return std::any_of(set_aside_dirs_.begin(), set_aside_dirs_.end(),
                       [&](const std::string& dir) { return is_below(key, dir); });
  }

  bool inside_folder_gone_on_drive(const std::string& key) const {
    return std::any_of(plan_.dirs_to_remove_local.begin(), plan_.dirs_to_remove_local.end(),
                       [&](const std::string& dir) { return is_below(key, dir); });
  }

  // A file whose action was skipped keeps its drive folder: deleting the folder would take the
  // drive's version with it.
  bool holds_kept_file(const std::string& dir) const {
    return std::any_of(kept_.begin(), kept_.end(), [&](const std::string& key) { return is_below(key, dir); });
  }

  Status create_local_dir(const std::string& key) {
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
    if (!local.ok()) {
      return std::move(local).error();
    }
    // Creating the parents must never bring back a local folder that has gone since planning.
    TOLVRANE_TRY(check_local_root(ctx_.sync_root));
    std::error_code ec;
    auto st = std::filesystem::symlink_status(*local, ec);
    if (!ec && std::filesystem::is_directory(st)) {
      return ctx_.store.put_dir(key, gen_);
    }
    if (!ec && std::filesystem::is_regular_file(st)) {
      TOLVRANE_TRY(yield_local_file(key, *local));
      st = std::filesystem::symlink_status(*local, ec);
    }
    if (!ec && std::filesystem::exists(st)) {
      // A file or a link already holds the name. A link to a folder is not followed: the walks
      // never look through links, so files put there would read as deleted next time.
      return AppError::system(fmt::format("création de {}", local->string()), EEXIST);
    }
    ec.clear();
    std::filesystem::create_directories(*local, ec);
    if (ec) {
      return AppError::system(fmt::format("création de {}", local->string()), ec);
    }
    report(ActivityKind::Folder, key);
    return ctx_.store.put_dir(key, gen_);
  }

  // A local file where the drive now has a folder of its name. Unchanged since its row, it gives
  // way (the drive replaced it); changed, or never synced, it is set aside under a conflict name
  // and sent, as a conflict would. Either way the folder can then be created.
  Status yield_local_file(const std::string& key, const std::filesystem::path& local) {
    auto l = plan_.local.find(key);
    auto d = plan_.rows.find(key);
    auto r = plan_.remote.find(key);
    if (r == plan_.remote.end()) return {};
    const bool planned_file = l != plan_.local.end() && !l->second.is_dir;
    const bool unchanged = planned_file && d != plan_.rows.end() && !d->second.is_dir && d->second.local_size &&
                           *d->second.local_size >= 0 &&
                           static_cast<std::uint64_t>(*d->second.local_size) == l->second.size &&
                           d->second.local_mtime == l->second.mtime &&
                           local_stat(local) == LocalStat{l->second.size, l->second.mtime};
    if (unchanged) {
      if (::unlink(local.c_str()) != 0) {
        return AppError::system(fmt::format("suppression de {}", local.string()), errno);
      }
      TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
      report(ActivityKind::Removed, key);
      report_.deleted_local += 1;
      return {};
    }
    std::string copy_name;
    std::string copy_key;
    TOLVRANE_TRY(set_aside(r->second, local, copy_name, copy_key));
    TOLVRANE_TRY(upload_from(ctx_, copy_key, gen_));
    report(ActivityKind::Conflict, key);
    report_.conflicts.push_back(copy_name);
    return {};
  }

  Status settle_one(const TypeChange& change) {
    const std::string& key = change.key;
    auto r = plan_.remote.find(key);
    if (r == plan_.remote.end()) {
      return AppError::protocol(fmt::format("entrée distante absente du plan : {}", key));
    }
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
    if (!local.ok()) {
      return std::move(local).error();
    }
    if (change.other_side_unchanged) {
      switch (change.kind) {
        case TypeChangeKind::LocalFolderOverDriveFile: {
          auto as_planned = remote_file_as_planned(key, &r->second);
          if (!as_planned.ok()) {
            return std::move(as_planned).error();
          }
          if (*as_planned) return give_way_on_drive(key, ItemKind::File);
          break;
        }
        case TypeChangeKind::DriveFileOverLocalFolder: {
          auto removed = remove_unchanged_local_folder(key, *local);
          if (!removed.ok()) {
            return std::move(removed).error();
          }
          if (*removed) return {};
          break;
        }
        case TypeChangeKind::LocalFileOverDriveFolder: {
          auto as_planned = remote_folder_tree_as_planned(key);
          if (!as_planned.ok()) {
            return std::move(as_planned).error();
          }
          if (*as_planned) return give_way_on_drive(key, ItemKind::Folder);
          break;
        }
      }
      sync_log().warn("{} ne correspond plus à la dernière synchronisation — mis à l'écart", key);
    }
    // The local side is kept under a conflict name, whatever it is now; the drive's side then
    // takes the name on both sides.
    std::string copy_name;
    std::string copy_key;
    TOLVRANE_TRY(set_aside(r->second, *local, copy_name, copy_key));
    TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    report(ActivityKind::Conflict, key);
    report_.conflicts.push_back(copy_name);
    return {};
  }

  // The drive's file or folder of `key`, as the rows describe it, goes; so do the rows at and
  // below it. A folder reports each entry it held, as when each is deleted on its own.
  Status give_way_on_drive(const std::string& key, ItemKind kind) {
    auto deleted = ctx_.client.delete_path(key, kind);
    if (!deleted.ok() && deleted.error().kind() != ErrorKind::NotFound) {
      return std::move(deleted).error();
    }
    TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    if (kind == ItemKind::Folder) {
      std::vector<const RemoteEntry*> held;
      for (const auto& [path, entry] : plan_.remote) {
        if (is_below(path, key)) held.push_back(&entry);
      }
      // Files first, then folders children first.
      std::stable_sort(held.begin(), held.end(), [](const RemoteEntry* a, const RemoteEntry* b) {
        if (a->is_dir != b->is_dir) return !a->is_dir;
        return path_depth(a->path) > path_depth(b->path);
      });
      for (const RemoteEntry* entry : held) {
        report(ActivityKind::Pushed, entry->path);
        report_.deleted_remote += 1;
      }
    }
    report(ActivityKind::Pushed, key);
    report_.deleted_remote += 1;
    return {};
  }

  // Whether the drive's folder of `key` still holds exactly what the plan saw below it (or is
  // gone already). Ignored names are no part of a pass and go with their folder, as they always
  // have.
  Result<bool> remote_folder_tree_as_planned(const std::string& key) const {
    std::size_t planned = 0;
    for (const auto& [path, entry] : plan_.remote) {
      if (is_below(path, key)) ++planned;
    }
    std::size_t seen = 0;
    std::vector<std::string> folders{key};
    while (!folders.empty()) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      auto listing = ctx_.client.list_folder(folder);
      if (!listing.ok()) {
        if (listing.error().kind() == ErrorKind::NotFound) {
          if (folder == key) return true;
          return false;
        }
        return std::move(listing).error();
      }
      for (const auto& entry : *listing) {
        if (is_ignored(entry.name.empty() ? last_piece(entry.path) : entry.name)) continue;
        auto p = plan_.remote.find(entry.path);
        if (p == plan_.remote.end() || p->second.is_dir != entry.is_dir || p->second.size != entry.size ||
            p->second.lastModified != entry.lastModified) {
          return false;
        }
        ++seen;
        if (entry.is_dir) folders.push_back(entry.path);
      }
    }
    return seen == planned;
  }

  // Removes the local folder of `key` when it holds exactly what the plan saw below it (which
  // the rows describe): each file checked again just before it goes, then the folders, children
  // first. False as soon as something differs or the folder holds anything a pass never syncs
  // (an ignored name, a link, a device); what was not removed then stays.
  Result<bool> remove_unchanged_local_folder(const std::string& key, const std::filesystem::path& local) {
    TOLVRANE_TRY(check_local_root(ctx_.sync_root));
    std::size_t planned = 0;
    for (const auto& [path, entry] : plan_.local) {
      if (is_below(path, key)) ++planned;
    }
    struct Found {
      std::filesystem::path path;
      const LocalEntry* entry;
      std::string key;
    };
    std::vector<Found> files;
    std::vector<Found> folders;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(local, ec);
    if (ec) return false;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      const std::filesystem::path& path = it->path();
      if (is_ignored(path.filename().string())) return false;
      const auto status = it->symlink_status(ec);
      if (ec) return false;
      std::string k = key + "/" + path.lexically_relative(local).generic_string();
      auto planned_entry = plan_.local.find(k);
      if (planned_entry == plan_.local.end()) return false;
      const LocalEntry& seen = planned_entry->second;
      if (std::filesystem::is_directory(status) && seen.is_dir) {
        folders.push_back({path, &seen, std::move(k)});
      } else if (std::filesystem::is_regular_file(status) && !seen.is_dir &&
                 local_stat(path) == LocalStat{seen.size, seen.mtime}) {
        files.push_back({path, &seen, std::move(k)});
      } else {
        return false;
      }
    }
    if (ec || files.size() + folders.size() != planned) return false;
    for (const auto& file : files) {
      if (local_stat(file.path) != LocalStat{file.entry->size, file.entry->mtime}) return false;
      if (::unlink(file.path.c_str()) != 0) return false;
      // Each row goes with its entry, so that a pass cut short here finds the rest unchanged.
      TOLVRANE_TRY(ctx_.store.remove_entry(file.key, gen_));
      report(ActivityKind::Removed, file.key);
      report_.deleted_local += 1;
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Found& a, const Found& b) { return path_depth(a.key) > path_depth(b.key); });
    for (const auto& folder : folders) {
      if (::rmdir(folder.path.c_str()) != 0) return false;
      TOLVRANE_TRY(ctx_.store.remove_entry(folder.key, gen_));
      report_.deleted_local += 1;
    }
    if (::rmdir(local.c_str()) != 0) return false;
    report_.deleted_local += 1;
    TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    return true;
  }

  Status run_action(const SyncAction& action) {
    switch (action.kind) {
      case SyncActionKind::Download:
        return download(action);
      case SyncActionKind::Upload:
        return upload(action);
      case SyncActionKind::Conflict:
        return conflict(action);
      case SyncActionKind::DeleteLocal:
        return delete_local(action);
      case SyncActionKind::DeleteRemote:
        return delete_remote(action);
      case SyncActionKind::Move:
        return move(action);
    }
    return {};
  }

  static Result<const RemoteEntry*> remote_of(const SyncAction& action) {
    if (!action.remote) {
      return AppError::protocol(fmt::format("entrée distante absente du plan : {}", action.path));
    }
    return action.remote;
  }

  Status download(const SyncAction& action) {
    auto remote = remote_of(action);
    if (!remote.ok()) {
      return std::move(remote).error();
    }
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, action.path);
    if (!local.ok()) {
      return std::move(local).error();
    }
    auto outcome = download_to(ctx_, **remote, *local, ExpectedLocal{planned_file(action)}, gen_);
    if (!outcome.ok()) {
      return std::move(outcome).error();
    }
    if (*outcome == TransferOutcome::Skipped) {
      kept_.insert(action.path);
      return {};
    }
    report(ActivityKind::Downloaded, action.path);
    report_.received += 1;
    return {};
  }

  Status upload(const SyncAction& action) {
    TOLVRANE_TRY(upload_from(ctx_, action.path, gen_));
    report(ActivityKind::Uploaded, action.path);
    report_.sent += 1;
    return {};
  }

  // Whether the drive's entry is still the one the plan saw (or is gone already).
  Result<bool> remote_file_as_planned(const std::string& path, const RemoteEntry* planned) const {
    auto now = ctx_.client.stat(path);
    if (!now.ok()) {
      if (now.error().kind() == ErrorKind::NotFound) {
        return true;
      }
      return std::move(now).error();
    }
    if (!now->has_value()) {
      return true;
    }
    return planned && (*now)->size == planned->size && (*now)->lastModified == planned->lastModified;
  }

  // A folder is deleted on the drive (with everything in it) only when all it still holds is
  // what the plan saw there: a file added or changed since would go with it.
  Result<bool> remote_folder_as_planned(const std::string& key) const {
    auto listing = ctx_.client.propfind(key, 1);
    if (!listing.ok()) {
      if (listing.error().kind() == ErrorKind::NotFound) {
        return true;
      }
      return std::move(listing).error();
    }
    for (const auto& entry : *listing) {
      if (is_ignored(entry.name.empty() ? last_piece(entry.path) : entry.name)) {
        continue;  // never part of a pass: it goes with its folder, as it always has
      }
      if (entry.is_dir) {
        return false;  // sub-folders are deleted first; one still there is new or was kept
      }
      auto planned = plan_.remote.find(entry.path);
      if (planned == plan_.remote.end() || planned->second.size != entry.size ||
          planned->second.lastModified != entry.lastModified) {
        return false;
      }
    }
    return true;
  }

  Status delete_remote(const SyncAction& action) {
    auto as_planned = remote_file_as_planned(action.path, action.remote);
    if (!as_planned.ok()) {
      return std::move(as_planned).error();
    }
    if (!*as_planned) {
      // Changed on the drive since the pass looked: the next pass downloads the new version.
      sync_log().warn("{} a changé sur le serveur depuis l'analyse — non supprimé", action.path);
      kept_.insert(action.path);
      return {};
    }
    TOLVRANE_TRY(ctx_.client.delete_path(action.path));
    TOLVRANE_TRY(ctx_.store.remove_entry(action.path, gen_));
    report(ActivityKind::Pushed, action.path);
    report_.deleted_remote += 1;
    return {};
  }

  Status delete_local(const SyncAction& action) {
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, action.path);
    if (!local.ok()) {
      return std::move(local).error();
    }
    // Only the very file the plan judged unchanged is deleted; a file written since is kept and
    // the next pass sends it.
    if (local_stat(*local) != planned_file(action)) {
      sync_log().warn("{} a changé localement depuis l'analyse — non supprimé", local->string());
      return {};
    }
    if (::unlink(local->c_str()) != 0) {
      return AppError::system(fmt::format("suppression de {}", local->string()), errno);
    }
    TOLVRANE_TRY(ctx_.store.remove_entry(action.path, gen_));
    report(ActivityKind::Removed, action.path);
    report_.deleted_local += 1;
    return {};
  }

  Status move(const SyncAction& action) {
    const std::string& from = action.from;
    const std::string& key = action.path;
    if (inside_folder_gone_on_drive(key)) {
      // Its folder is gone on the drive and nothing re-creates it in this pass, so neither the
      // MOVE nor a full upload can land. The folder loses its row now; the next pass creates it
      // on the drive again and moves the file into it.
      sync_log().warn("{} : dossier supprimé sur le serveur — déplacement laissé au prochain passage", key);
      kept_.insert(from);
      return {};
    }
    auto moved = ctx_.client.move_to(from, key, false);
    if (moved.ok()) {
      TOLVRANE_TRY(ctx_.store.remove_entry(from, gen_));
      // The drive now holds the content the plan saw under the new name: the row records that
      // local state, so an edit saved since differs from the row and is sent next time.
      std::optional<LocalStat> seen;
      if (action.local && !action.local->is_dir) {
        seen = LocalStat{action.local->size, action.local->mtime};
      }
      TOLVRANE_TRY(refresh_entry(ctx_, key, gen_, seen));
      report(ActivityKind::Moved, key);
      report_.renamed += 1;
      return {};
    }
    sync_log().warn("MOVE {} → {} refusé ({}) — envoi complet", from, key, moved.error().message());
    // A file that appeared at the new name on the drive is never overwritten: the next pass
    // sees both versions and makes a conflict copy.
    auto target = ctx_.client.stat(key);
    if (!target.ok() && target.error().kind() != ErrorKind::NotFound) {
      return std::move(target).error();
    }
    if (target.ok() && target->has_value()) {
      sync_log().warn("{} existe déjà sur le serveur — laissé au prochain passage", key);
      return {};
    }
    TOLVRANE_TRY(upload_from(ctx_, key, gen_));
    auto deleted = ctx_.client.delete_path(from);
    if (!deleted.ok() && deleted.error().kind() != ErrorKind::NotFound) {
      return std::move(deleted).error();
    }
    TOLVRANE_TRY(ctx_.store.remove_entry(from, gen_));
    report(ActivityKind::Uploaded, key);
    report_.sent += 1;
    return {};
  }

  // Whether a conflict copy may take this name: nothing of that name locally, in either tree
  // of the plan, nor on the drive now.
  Result<bool> name_is_free(const std::string& copy_key, const std::filesystem::path& copy_local) const {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(copy_local, ec))) {
      return false;
    }
    if (plan_.remote.count(copy_key) != 0 || plan_.local.count(copy_key) != 0) {
      return false;
    }
    auto on_drive = ctx_.client.stat(copy_key);
    if (!on_drive.ok()) {
      if (on_drive.error().kind() == ErrorKind::NotFound) {
        return true;
      }
      return std::move(on_drive).error();
    }
    return !on_drive->has_value();
  }

  // Both sides changed (or both exist without a row). The drive's version is fetched first and
  // compared with the local file: the same bytes need no copy (a pass cut short between a
  // transfer and its row, a second device holding the same files), and a drive file that is a
  // strict beginning of the local one is an upload cut short by a server that writes bodies
  // straight into the target, sent again. Otherwise the local file is set aside under a conflict
  // name, the fetched version takes the file's own name, and the copy is sent.
  Status conflict(const SyncAction& action) {
    auto remote = remote_of(action);
    if (!remote.ok()) {
      return std::move(remote).error();
    }
    const RemoteEntry& entry = **remote;
    const std::string& key = action.path;
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
    if (!local.ok()) {
      return std::move(local).error();
    }
    std::error_code ec;
    const auto local_status = std::filesystem::symlink_status(*local, ec);
    if (ec || !std::filesystem::exists(local_status)) {
      sync_log().warn("{} a disparu localement depuis l'analyse — laissé au prochain passage", local->string());
      kept_.insert(key);
      return {};
    }
    if (std::filesystem::is_directory(local_status)) {
      return set_folder_aside(action, entry, *local);
    }

    auto fetched = fetch_to_part(ctx_, entry, *local);
    if (!fetched.ok()) {
      return std::move(fetched).error();
    }
    const auto seen = local_stat(*local);
    auto likeness = seen ? compare_with_local(fetched->part, *local) : Result<Likeness>(Likeness::Different);
    if (!likeness.ok() || *likeness != Likeness::Different) {
      remove_quietly(fetched->part);
      if (!likeness.ok()) {
        return std::move(likeness).error();
      }
      if (local_stat(*local) != seen) {
        sync_log().warn("{} a changé localement pendant la comparaison — laissé au prochain passage", local->string());
        kept_.insert(key);
        return {};
      }
      if (*likeness == Likeness::Same) {
        // Both sides hold the same bytes: they agree, and only the row was missing or stale.
        return record_file_row(ctx_, entry, *seen, gen_);
      }
      sync_log().warn("{} : la version du serveur est un début du fichier local (envoi interrompu) — nouvel envoi",
                      key);
      return upload(action);
    }

    std::string copy_name;
    std::string copy_key;
    auto aside = set_aside(entry, *local, copy_name, copy_key);
    if (!aside.ok()) {
      remove_quietly(fetched->part);
      return aside;
    }
    // The drive's version takes the file's own name; the name was just freed, so anything found
    // there now was written since and is left alone.
    auto outcome = put_in_place(ctx_, entry, *fetched, *local, ExpectedLocal{}, gen_);
    if (!outcome.ok()) {
      return std::move(outcome).error();
    }
    const bool received = *outcome == TransferOutcome::Done;
    if (!received) {
      kept_.insert(key);
    }
    TOLVRANE_TRY(upload_from(ctx_, copy_key, gen_));
    report(ActivityKind::Conflict, key);
    report_.conflicts.push_back(copy_name);
    if (received) report_.received += 1;
    return {};
  }

  // A drive file meeting a local folder of its name: the folder is set aside whole, the drive's
  // file takes the name; the next pass creates the folder on the drive under its new name.
  Status set_folder_aside(const SyncAction& action, const RemoteEntry& entry, const std::filesystem::path& local) {
    std::string copy_name;
    std::string copy_key;
    TOLVRANE_TRY(set_aside(entry, local, copy_name, copy_key));
    auto outcome = download_to(ctx_, entry, local, ExpectedLocal{}, gen_);
    if (!outcome.ok()) {
      return std::move(outcome).error();
    }
    const bool received = *outcome == TransferOutcome::Done;
    if (!received) {
      kept_.insert(action.path);
    }
    report(ActivityKind::Conflict, action.path);
    report_.conflicts.push_back(copy_name);
    if (received) report_.received += 1;
    return {};
  }

  // Renames the local item to the first free conflict name of this minute, never over anything.
  Status set_aside(const RemoteEntry& entry, const std::filesystem::path& local, std::string& copy_name,
                   std::string& copy_key) {
    const std::string word = conflict_device_word(ctx_.device_name);
    const std::string date = conflict_date(std::time(nullptr));
    const std::string name = entry.name.empty() ? last_piece(entry.path) : entry.name;
    constexpr unsigned kMaxCounter = 1000;
    for (unsigned counter = 1;; ++counter) {
      if (counter > kMaxCounter) {
        return AppError::system(fmt::format("mise à l'écart de {}", local.string()), EEXIST);
      }
      copy_name = conflict_name(name, word, date, counter);
      copy_key = conflict_remote_path(entry.path, ctx_.sync_zone, copy_name);
      auto copy_local = local_path_for(ctx_.sync_root, ctx_.sync_zone, copy_key);
      if (!copy_local.ok()) {
        return std::move(copy_local).error();
      }
      auto free = name_is_free(copy_key, *copy_local);
      if (!free.ok()) {
        return std::move(free).error();
      }
      if (!*free) {
        continue;
      }
      auto renamed = rename_no_replace(local, *copy_local);
      if (renamed.ok()) {
        return {};
      }
      if (renamed.error().kind() != ErrorKind::AlreadyExists) {
        return AppError::system(fmt::format("mise à l'écart de {}", local.string()), renamed.error().cause());
      }
    }
  }

  const PassContext& ctx_;
  const PassPlan& plan_;
  const PassGeneration gen_;
  SyncReport report_;
  std::unordered_set<std::string> kept_;
  std::vector<std::string> set_aside_dirs_;
  std::vector<std::string> skipped_dirs_;  // folders skipped with everything below them
  PendingReadBack read_back_{ctx_, gen_};   // last: it waits for its read-back before the rest goes
};

}  // namespace

Result<SettledTypeChanges> settle_type_changes(const PassContext& ctx, const PassPlan& plan) {
  const auto changes = find_type_changes(plan);
  if (changes.empty()) return SettledTypeChanges{};
  try {
    return Executor(ctx, plan).settle(changes);
  } catch (const std::exception& e) {
    return AppError::other(e.what());
  }
}

Result<SyncReport> execute_plan(const PassContext& ctx, const PassPlan& plan) {
  try {
    return Executor(ctx, plan).run();
  } catch (const std::exception& e) {
    // Allocation failures and the like: the pass fails, the program goes on.
    return AppError::other(e.what());
  }
}

}  // namespace tolvrane

#include "sync/execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "log.h"
#include "sync/ignore.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/transfers.h"
#include "utf8.h"

namespace tolvrane {

namespace {

spdlog::logger& sync_log() { return logging::logger("tolvrane_drive_lib::sync"); }

std::string system_message(int err) { return std::system_category().message(err); }

std::string last_piece(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class Executor {
 public:
  Executor(const PassContext& ctx, const PassPlan& plan) : ctx_(ctx), plan_(plan), gen_(plan.generation) {}

  Result<SyncReport> run() {
    // A drive file meeting a local folder of its name sets the whole folder aside. Nothing below
    // that folder is created or sent under the name, which is a file on the drive; the next pass
    // finds the folder under its new name.
    for (const auto& action : plan_.actions) {
      if (action.kind == SyncActionKind::Conflict && plans_local_dir(action.path)) {
        set_aside_dirs_.push_back(action.path);
      }
    }
    for (const auto& key : plan_.dirs_to_record) {
      TOLVRANE_TRY(still_current());
      TOLVRANE_TRY(ctx_.store.put_dir(key, gen_));
    }
    for (const auto& key : plan_.dirs_to_create_local) {
      TOLVRANE_TRY(still_current());
      TOLVRANE_TRY(create_local_dir(key));
    }
    for (const auto& key : plan_.dirs_to_create_remote) {
      TOLVRANE_TRY(still_current());
      if (inside_set_aside(key) || std::find(set_aside_dirs_.begin(), set_aside_dirs_.end(), key) != set_aside_dirs_.end()) {
        continue;
      }
      if (inside_folder_gone_on_drive(key)) {
        // Its parent is gone on the drive and not re-created in this pass, so the MKCOL cannot
        // land. The parent loses its row below; the next pass creates both, parents first.
        continue;
      }
      auto made = ctx_.client.mkcol(key);
      if (!made.ok() && made.error().kind() != ErrorKind::AlreadyExists) {
        return std::move(made).error();
      }
      report(ActivityKind::Folder, key);
      TOLVRANE_TRY(ctx_.store.put_dir(key, gen_));
    }
    // Those folders are set aside first, before any action below them is looked at.
    std::vector<const SyncAction*> ordered;
    ordered.reserve(plan_.actions.size());
    for (const auto& action : plan_.actions) {
      if (action.kind == SyncActionKind::Conflict && plans_local_dir(action.path)) ordered.push_back(&action);
    }
    for (const auto& action : plan_.actions) {
      if (!(action.kind == SyncActionKind::Conflict && plans_local_dir(action.path))) ordered.push_back(&action);
    }
    for (const SyncAction* action : ordered) {
      TOLVRANE_TRY(still_current());
      if (inside_set_aside(action->path)) {
        // Its file moved with the folder set aside; the next pass sees it under the new name.
        kept_.insert(action->path);
        continue;
      }
      TOLVRANE_TRY(run_action(*action));
    }
    for (const auto& key : plan_.dirs_to_remove_local) {
      TOLVRANE_TRY(still_current());
      const bool set_aside = std::find(set_aside_dirs_.begin(), set_aside_dirs_.end(), key) != set_aside_dirs_.end();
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
      auto deleted = ctx_.client.delete_path(key);
      if (!deleted.ok() && deleted.error().kind() != ErrorKind::NotFound) {
        return std::move(deleted).error();
      }
      TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
      report(ActivityKind::Pushed, key);
      report_.deleted_remote += 1;
    }
    for (const auto& key : plan_.dirs_to_forget) {
      TOLVRANE_TRY(still_current());
      TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    }
    return report_;
  }

 private:
  // Once the table was emptied (sign-out, another folder, zone or server), what this pass saw
  // no longer describes what is synchronised: touch nothing more.
  Status still_current() const {
    if (ctx_.store.generation() != gen_) {
      return AppError::state(kClearedDuringPassText);
    }
    return {};
  }

  void report(ActivityKind kind, const std::string& key) const {
    if (ctx_.events) {
      ctx_.events->emit_activity(make_activity(kind, key));
    }
  }

  std::optional<LocalStat> planned_local_file(const std::string& key) const {
    auto it = plan_.local.find(key);
    if (it == plan_.local.end()) {
      return std::nullopt;
    }
    // A folder in the plan never matches a file on disk, so an action over it is skipped.
    return it->second.is_dir ? LocalStat{std::uint64_t(-1), -1} : LocalStat{it->second.size, it->second.mtime};
  }

  bool plans_local_dir(const std::string& key) const {
    auto it = plan_.local.find(key);
    return it != plan_.local.end() && it->second.is_dir;
  }

  bool inside_set_aside(const std::string& key) const {
    for (const auto& dir : set_aside_dirs_) {
      if (key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/') return true;
    }
    return false;
  }

  bool inside_folder_gone_on_drive(const std::string& key) const {
    for (const auto& dir : plan_.dirs_to_remove_local) {
      if (key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/') return true;
    }
    return false;
  }

  // A file whose action was skipped keeps its drive folder: deleting the folder would take the
  // drive's version with it.
  bool holds_kept_file(const std::string& dir) const {
    const std::string prefix = dir + "/";
    for (const auto& key : kept_) {
      if (key.compare(0, prefix.size(), prefix) == 0) {
        return true;
      }
    }
    return false;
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
    if (!ec && std::filesystem::exists(st)) {
      // A file or a link already holds the name. A link to a folder is not followed: the walks
      // never look through links, so files put there would read as deleted next time.
      return AppError::other(fmt::format("création de {} : {}", local->string(), system_message(EEXIST)));
    }
    ec.clear();
    std::filesystem::create_directories(*local, ec);
    if (ec) {
      return AppError::other(fmt::format("création de {} : {}", local->string(), ec.message()));
    }
    report(ActivityKind::Folder, key);
    return ctx_.store.put_dir(key, gen_);
  }

  Result<const RemoteEntry*> remote_of(const std::string& key) const {
    auto it = plan_.remote.find(key);
    if (it == plan_.remote.end()) {
      return AppError::protocol(fmt::format("entrée distante absente du plan : {}", key));
    }
    return &it->second;
  }

  Status run_action(const SyncAction& action) {
    switch (action.kind) {
      case SyncActionKind::Download:
        return download(action.path);
      case SyncActionKind::Upload:
        TOLVRANE_TRY(upload_from(ctx_, action.path, gen_));
        report(ActivityKind::Uploaded, action.path);
        report_.sent += 1;
        return {};
      case SyncActionKind::Conflict:
        return conflict(action.path);
      case SyncActionKind::DeleteLocal:
        return delete_local(action.path);
      case SyncActionKind::DeleteRemote:
        return delete_remote(action.path);
      case SyncActionKind::Move:
        return move(action.from, action.path);
    }
    return {};
  }

  Status download(const std::string& key) {
    auto remote = remote_of(key);
    if (!remote.ok()) {
      return std::move(remote).error();
    }
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
    if (!local.ok()) {
      return std::move(local).error();
    }
    auto outcome = download_to(ctx_, **remote, *local, ExpectedLocal{planned_local_file(key)}, gen_);
    if (!outcome.ok()) {
      return std::move(outcome).error();
    }
    if (*outcome == TransferOutcome::Skipped) {
      kept_.insert(key);
      return {};
    }
    report(ActivityKind::Downloaded, key);
    report_.received += 1;
    return {};
  }

  // Whether the drive's entry is still the one the plan saw (or is gone already).
  Result<bool> remote_file_as_planned(const std::string& key) const {
    auto planned = plan_.remote.find(key);
    auto now = ctx_.client.stat(key);
    if (!now.ok()) {
      if (now.error().kind() == ErrorKind::NotFound) {
        return true;
      }
      return std::move(now).error();
    }
    if (!now->has_value()) {
      return true;
    }
    return planned != plan_.remote.end() && (*now)->size == planned->second.size &&
           (*now)->lastModified == planned->second.lastModified;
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

  Status delete_remote(const std::string& key) {
    auto as_planned = remote_file_as_planned(key);
    if (!as_planned.ok()) {
      return std::move(as_planned).error();
    }
    if (!*as_planned) {
      // Changed on the drive since the pass looked: the next pass downloads the new version.
      sync_log().warn("{} a changé sur le serveur depuis l'analyse — non supprimé", key);
      kept_.insert(key);
      return {};
    }
    TOLVRANE_TRY(ctx_.client.delete_path(key));
    TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    report(ActivityKind::Pushed, key);
    report_.deleted_remote += 1;
    return {};
  }

  Status delete_local(const std::string& key) {
    auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
    if (!local.ok()) {
      return std::move(local).error();
    }
    // Only the very file the plan judged unchanged is deleted; a file written since is kept and
    // the next pass sends it.
    if (local_stat(*local) != planned_local_file(key)) {
      sync_log().warn("{} a changé localement depuis l'analyse — non supprimé", local->string());
      return {};
    }
    if (::unlink(local->c_str()) != 0) {
      return AppError::other(fmt::format("suppression de {} : {}", local->string(), system_message(errno)));
    }
    TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    report(ActivityKind::Removed, key);
    report_.deleted_local += 1;
    return {};
  }

  Status move(const std::string& from, const std::string& key) {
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
      auto planned = plan_.local.find(key);
      std::optional<LocalStat> seen;
      if (planned != plan_.local.end() && !planned->second.is_dir) {
        seen = LocalStat{planned->second.size, planned->second.mtime};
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

  Status conflict(const std::string& key) {
    auto remote = remote_of(key);
    if (!remote.ok()) {
      return std::move(remote).error();
    }
    const RemoteEntry& entry = **remote;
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
    const bool aside_is_dir = std::filesystem::is_directory(local_status);

    const std::string word = conflict_device_word(ctx_.device_name);
    const std::string date = conflict_date(std::time(nullptr));
    const std::string name = entry.name.empty() ? last_piece(entry.path) : entry.name;
    std::string copy_name;
    std::string copy_key;
    std::filesystem::path aside;
    constexpr unsigned kMaxCounter = 1000;
    for (unsigned counter = 1;; ++counter) {
      if (counter > kMaxCounter) {
        return AppError::other(fmt::format("mise à l'écart de {} : {}", local->string(), system_message(EEXIST)));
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
      auto renamed = rename_no_replace(*local, *copy_local);
      if (renamed.ok()) {
        aside = *copy_local;
        break;
      }
      if (renamed.error().kind() != ErrorKind::AlreadyExists) {
        return AppError::other(fmt::format("mise à l'écart de {} : {}", local->string(), renamed.error().text()));
      }
    }

    // The drive's version takes the file's own name; the name was just freed, so anything found
    // there now was written since and is left alone.
    auto outcome = download_to(ctx_, entry, *local, ExpectedLocal{}, gen_);
    if (!outcome.ok()) {
      return std::move(outcome).error();
    }
    if (*outcome == TransferOutcome::Skipped) {
      kept_.insert(key);
    }
    if (!aside_is_dir) {
      TOLVRANE_TRY(upload_from(ctx_, copy_key, gen_));
    }
    // A folder set aside is new on the local side: the next pass creates it on the drive.
    report(ActivityKind::Conflict, key);
    report_.conflicts.push_back(copy_name);
    report_.received += 1;
    return {};
  }

  const PassContext& ctx_;
  const PassPlan& plan_;
  const PassGeneration gen_;
  SyncReport report_;
  std::unordered_set<std::string> kept_;
  std::vector<std::string> set_aside_dirs_;
};

}  // namespace

Result<SyncReport> execute_plan(const PassContext& ctx, const PassPlan& plan) {
  try {
    return Executor(ctx, plan).run();
  } catch (const std::exception& e) {
    // Allocation failures and the like: the pass fails, the program goes on.
    return AppError::other(e.what());
  }
}

std::string conflict_device_word(std::string_view device_name) {
  std::string replaced(device_name);
  for (char& c : replaced) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '-';
        break;
      default:
        // Control characters too (white space aside, which is trimmed below): a NUL would cut
        // every path of the copy short.
        if ((static_cast<unsigned char>(c) < 0x20 && !(c >= 0x09 && c <= 0x0D)) || c == 0x7F) c = '-';
        break;
    }
  }
  std::string word(utf8::trim_white_space(replaced));
  return word.empty() ? std::string("poste") : word;
}

std::string conflict_date(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    return "1970-01-01 00h00";
  }
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %Hh%M", &local);
  return std::string(buffer, n);
}

std::string conflict_name(std::string_view name, std::string_view device_word, std::string_view date,
                          unsigned counter) {
  const std::string suffix = counter > 1 ? fmt::format(" ({})", counter) : std::string();
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    return fmt::format("{} (conflit {} {}){}{}", name.substr(0, dot), device_word, date, suffix, name.substr(dot));
  }
  return fmt::format("{} (conflit {} {}){}", name, device_word, date, suffix);
}

std::string conflict_remote_path(std::string_view file_path, std::string_view sync_zone,
                                 std::string_view copy_name) {
  auto slash = file_path.rfind('/');
  if (slash == std::string_view::npos) {
    return fmt::format("{}/{}", sync_zone, copy_name);
  }
  return fmt::format("{}/{}", file_path.substr(0, slash), copy_name);
}

}  // namespace tolvrane

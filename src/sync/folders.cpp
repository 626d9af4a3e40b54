// The folder phases of a pass: each step reads the entries it was planned from.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "files.h"
#include "sync/door.h"
#include "sync/executor.h"
#include "sync/reserved_names.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/transfers.h"

namespace tolvrane {

// Phase 1: rows for folders present on both sides.
Status Executor::record_dirs() {
  for (const auto& step : plan_.dirs_to_record) {
    TOLVRANE_TRY(still_current());
    TOLVRANE_TRY(ctx_.store.put_dir(step.key, gen_));
  }
  return {};
}

// Phase 2: local folders that exist only on the drive, parents first.
Status Executor::create_local_dirs() {
  for (const auto& step : plan_.dirs_to_create_local) {
    TOLVRANE_TRY(still_current());
    if (inside_skipped(step.key)) continue;
    TOLVRANE_TRY(skip_if_item_failure(step.key, create_local_dir(step), true));
  }
  return {};
}

// Phase 3: drive folders that exist only in the local folder, parents first.
Status Executor::create_remote_dirs() {
  for (const auto& step : plan_.dirs_to_create_remote) {
    const std::string& key = step.key;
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

// Phase 5: local folders gone on the drive, children first.
Status Executor::remove_local_dirs() {
  for (const auto& step : plan_.dirs_to_remove_local) {
    const std::string& key = step.key;
    TOLVRANE_TRY(still_current());
    if (holds_unconfirmed(key)) {
      // A file below was kept, the drive not confirming it is gone: the folder stays with every
      // row below it, for the next pass to list afresh.
      kept_.insert(key);
      continue;
    }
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
    // delete (ignored, created since planning) keeps its folder. Nor one reached through a link.
    (void)door(ctx_).remove_folder(rel_in(ctx_, *local));
    TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    report_.deleted_local += 1;
  }
  return {};
}

// Phase 6: drive folders gone locally, children first.
Status Executor::delete_remote_dirs() {
  for (const auto& step : plan_.dirs_to_delete_remote) {
    const std::string& key = step.key;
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
Status Executor::forget_dirs() {
  for (const auto& step : plan_.dirs_to_forget) {
    TOLVRANE_TRY(still_current());
    if ((step.local && !step.local->is_dir) || (step.remote && !step.remote->is_dir)) continue;
    TOLVRANE_TRY(ctx_.store.remove_entry(step.key, gen_));
  }
  return {};
}

Status Executor::create_local_dir(const FolderStep& step) {
  const std::string& key = step.key;
  auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
  if (!local.ok()) {
    return std::move(local).error();
  }
  // Creating the parents must never bring back a local folder that has gone since planning.
  TOLVRANE_TRY(check_local_root(ctx_.sync_root));
  LocalFolder& folder = door(ctx_);
  const std::string rel = rel_in(ctx_, *local);
  auto there = folder.look(rel);
  if (!there.ok()) return std::move(there).error();
  if (*there && (*there)->is_folder()) {
    return ctx_.store.put_dir(key, gen_);
  }
  if (*there && (*there)->is_file()) {
    if (step.remote && !drive_confirms(key, DriveSays::Folder)) {
      // The local file and its row stay; nothing is made below a name that is still a file here.
      skipped_dirs_.push_back(key);
      return {};
    }
    TOLVRANE_TRY(yield_local_file(step, *local));
    there = folder.look(rel);
    if (!there.ok()) return std::move(there).error();
  }
  if (*there) {
    // A file or a link already holds the name. A link to a folder is not followed: the walks
    // never look through links, so files put there would read as deleted next time.
    return AppError::system(fmt::format("création de {}", local->string()), EEXIST);
  }
  // Each missing piece is made below the one before, never through a link.
  TOLVRANE_TRY(folder.make_folders(rel));
  report(ActivityKind::Folder, key);
  return ctx_.store.put_dir(key, gen_);
}

// A folder is deleted on the drive (with everything in it) only when all it still holds is
// what the plan saw there: a file added or changed since would go with it.
Result<bool> Executor::remote_folder_as_planned(const std::string& key) const {
  auto listing = ctx_.client.propfind(key, 1, EntityTags::Ask);
  if (!listing.ok()) {
    if (listing.error().kind() == ErrorKind::NotFound) {
      return true;
    }
    return std::move(listing).error();
  }
  for (const auto& entry : *listing) {
    if (is_ignored(last_piece(entry.path))) {
      continue;  // never part of a pass: it goes with its folder, as it always has
    }
    if (entry.is_dir) {
      return false;  // sub-folders are deleted first; one still there is new or was kept
    }
    auto planned = plan_.remote.find(entry.path);
    if (planned == plan_.remote.end() || !same_drive_file(entry, planned->second)) {
      return false;
    }
  }
  return true;
}

bool Executor::inside_folder_gone_on_drive(const std::string& key) const {
  return std::any_of(plan_.dirs_to_remove_local.begin(), plan_.dirs_to_remove_local.end(),
                     [&](const FolderStep& dir) { return is_below(key, dir.key); });
}

// A file whose action was skipped keeps its drive folder: deleting the folder would take the
// drive's version with it.
bool Executor::holds_kept_file(const std::string& dir) const {
  return std::any_of(kept_.begin(), kept_.end(), [&](const std::string& key) { return is_below(key, dir); });
}

}  // namespace tolvrane

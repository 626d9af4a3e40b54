#include "sync/type_changes.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sync/door.h"
#include "sync/executor.h"
#include "sync/reserved_names.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/planning.h"
#include "sync/transfers.h"

namespace tolvrane {

// Before the plan is carried out: the names that changed type with a row to go by. Only
// those; the plan itself is made again afterwards when anything was done.
Result<SettledTypeChanges> Executor::settle(const std::vector<TypeChange>& changes) {
  SettledTypeChanges settled;
  for (const auto& change : changes) {
    TOLVRANE_TRY(still_current());
    auto done = settle_one(change);
    if (done.ok()) {
      // A name the drive did not confirm was left as it is: nothing to plan again for it.
      if (std::find(unconfirmed_.begin(), unconfirmed_.end(), change.key) == unconfirmed_.end()) settled.replan = true;
      continue;
    }
    TOLVRANE_TRY(skip_if_item_failure(change.key, std::move(done), true));
  }
  settled.report = report_;
  settled.left_out = skipped_dirs_;
  return settled;
}

// A local file where the drive now has a folder of its name. Unchanged since its row (as the plan
// saw it and as it is now, by the planner's rule), it gives way (the drive replaced it); changed,
// or never synced, it is set aside under a conflict name and sent, as a conflict would. Either
// way the folder can then be created.
Status Executor::yield_local_file(const FolderStep& step, const Path& local) {
  const std::string& key = step.key;
  const LocalEntry* l = step.local;
  const EntryRow* d = step.row;
  if (!step.remote) return {};
  LocalFolder& folder = door(ctx_);
  const std::string rel = rel_in(ctx_, local);
  auto now = folder.look(rel);
  if (!now.ok()) return std::move(now).error();
  const bool unchanged = l && !l->is_dir && d && !d->is_dir && still_the_planned_file(*now, l, d);
  if (unchanged) {
    TOLVRANE_TRY(folder.remove_file(rel));
    TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
    report(ActivityKind::Removed, key);
    report_.deleted_local += 1;
    return {};
  }
  auto aside = set_aside(*step.remote, local);
  if (!aside.ok()) return std::move(aside).error();
  TOLVRANE_TRY(send_copy(*step.remote, *aside));
  report(ActivityKind::Conflict, key);
  report_.conflicts.push_back(aside->name);
  return {};
}

Status Executor::settle_one(const TypeChange& change) {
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
        if (*as_planned) {
          auto gave = give_way_on_drive(key, ItemKind::File);
          if (!gave.ok()) return std::move(gave).error();
          if (*gave) return {};
        }
        break;
      }
      case TypeChangeKind::DriveFileOverLocalFolder: {
        // The local folder goes file by file only once the drive says again that it is a file.
        if (!drive_confirms(key, DriveSays::File)) {
          skipped_dirs_.push_back(key);  // left as it is in this pass, both sides
          return {};
        }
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
        if (*as_planned) {
          auto gave = give_way_on_drive(key, ItemKind::Folder);
          if (!gave.ok()) return std::move(gave).error();
          if (*gave) return {};
        }
        break;
      }
    }
    sync_log().warn("{} ne correspond plus à la dernière synchronisation — mis à l'écart", key);
  }
  // The local side is kept under a conflict name, whatever it is now; the drive's side then
  // takes the name on both sides.
  auto aside = set_aside(r->second, *local);
  if (!aside.ok()) return std::move(aside).error();
  TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
  report(ActivityKind::Conflict, key);
  report_.conflicts.push_back(aside->name);
  return {};
}

// The drive's file or folder of `key`, as the rows describe it, goes; so do the rows at and
// below it. A folder reports each entry it held, as when each is deleted on its own. False when
// the drive's file turned out to be another version (its DELETE was refused): nothing was done.
Result<bool> Executor::give_way_on_drive(const std::string& key, ItemKind kind) {
  if (kind == ItemKind::File) {
    auto r = plan_.remote.find(key);
    auto deleted = delete_listed_file(ctx_, key, r == plan_.remote.end() ? nullptr : &r->second);
    if (!deleted.ok()) return std::move(deleted).error();
    if (!*deleted) return false;
  } else {
    auto deleted = ctx_.client.delete_path(key, kind);
    if (!deleted.ok() && deleted.error().kind() != ErrorKind::NotFound) {
      return std::move(deleted).error();
    }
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
  return true;
}

// Whether the drive's folder of `key` still holds exactly what the plan saw below it (or is
// gone already). Ignored names are no part of a pass and go with their folder, as they always
// have.
Result<bool> Executor::remote_folder_tree_as_planned(const std::string& key) const {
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
      if (is_ignored(last_piece(entry.path))) continue;
      auto p = plan_.remote.find(entry.path);
      if (p == plan_.remote.end() || p->second.is_dir != entry.is_dir || !same_drive_file(entry, p->second)) {
        return false;
      }
      ++seen;
      if (entry.is_dir) folders.push_back(entry.path);
    }
  }
  return seen == planned;
}

// Removes the local folder of `key` when it holds exactly what the plan saw below it (which
// the rows describe): each file checked again just before it goes (still_the_planned_file),
// then the folders, children first. False as soon as something differs or the folder holds
// anything a pass never syncs (an ignored name, a link, a device); what was not removed then
// stays. The folder is listed and emptied through the door: a piece turned into a link is
// never followed, and stops the removal.
Result<bool> Executor::remove_unchanged_local_folder(const std::string& key, const Path& local) {
  TOLVRANE_TRY(check_local_root(ctx_.sync_root));
  LocalFolder& folder = door(ctx_);
  std::size_t planned = 0;
  for (const auto& [path, entry] : plan_.local) {
    if (is_below(path, key)) ++planned;
  }
  struct Found {
    std::string rel;
    const LocalEntry* entry;
    std::string key;
  };
  std::vector<Found> files;
  std::vector<Found> folders;
  const std::string top = rel_in(ctx_, local);
  std::vector<std::pair<std::string, std::string>> pending{{top, key}};  // (rel, key)
  while (!pending.empty()) {
    auto [rel, at] = std::move(pending.back());
    pending.pop_back();
    auto members = folder.list(rel);
    if (!members.ok()) return false;
    for (const auto& member : *members) {
      if (is_ignored(member.name)) return false;
      std::string k = at + "/" + member.name;
      std::string member_rel = rel.empty() ? member.name : rel + "/" + member.name;
      auto planned_entry = plan_.local.find(k);
      if (planned_entry == plan_.local.end()) return false;
      const LocalEntry& seen = planned_entry->second;
      if (member.file.is_folder() && seen.is_dir) {
        pending.emplace_back(member_rel, k);
        folders.push_back({std::move(member_rel), &seen, std::move(k)});
      } else if (!seen.is_dir && still_the_planned_file(member.file, &seen, nullptr)) {
        files.push_back({std::move(member_rel), &seen, std::move(k)});
      } else {
        return false;
      }
    }
  }
  if (files.size() + folders.size() != planned) return false;
  for (const auto& file : files) {
    auto now = folder.look(file.rel);
    if (!now.ok() || !still_the_planned_file(*now, file.entry, nullptr)) return false;
    if (!folder.remove_file(file.rel).ok()) return false;
    // Each row goes with its entry, so that a pass cut short here finds the rest unchanged.
    TOLVRANE_TRY(ctx_.store.remove_entry(file.key, gen_));
    report(ActivityKind::Removed, file.key);
    report_.deleted_local += 1;
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Found& a, const Found& b) { return path_depth(a.key) > path_depth(b.key); });
  for (const auto& emptied : folders) {
    if (!folder.remove_folder(emptied.rel).ok()) return false;
    TOLVRANE_TRY(ctx_.store.remove_entry(emptied.key, gen_));
    report_.deleted_local += 1;
  }
  if (!folder.remove_folder(top).ok()) return false;
  report_.deleted_local += 1;
  TOLVRANE_TRY(ctx_.store.remove_entry(key, gen_));
  return true;
}

Result<SettledTypeChanges> settle_type_changes(const PassContext& ctx, const PassPlan& plan) {
  const auto changes = find_type_changes(plan);
  if (changes.empty()) return SettledTypeChanges{};
  if (!ctx.folder) {
    auto own = with_folder(ctx);
    if (!own.ok()) return std::move(own).error();
    return settle_type_changes(*own, plan);
  }
  try {
    return Executor(ctx, plan).settle(changes);
  } catch (const std::exception& e) {
    return AppError::other(e.what());
  }
}

}  // namespace tolvrane

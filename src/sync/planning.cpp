#include "sync/planning.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "log.h"
#include "sync/door.h"
#include "utf8.h"


namespace tolvrane {

namespace {

// A stored size and a listed size agree when both are absent or both hold the same number.
bool same_size(const std::optional<std::uint64_t>& listed, const std::optional<std::int64_t>& stored) {
  if (listed.has_value() != stored.has_value()) return false;
  if (!listed) return true;
  return *stored >= 0 && static_cast<std::uint64_t>(*stored) == *listed;
}

// Size and whole-second time, and the entity tag when both sides hold one: it alone tells a
// same-size edit within the recorded second.
bool remote_changed(const RemoteEntry& r, const EntryRow& d) {
  return !same_size(r.size, d.remote_size) || r.lastModified != d.remote_mtime ||
         tags_differ(r.etag, d.remote_etag);
}

// A row whose local time is at or past the moment its local side was read: an edit saved later
// in that same second leaves the same size and whole-second time.
bool racy(const EntryRow& d) {
  return d.local_seen_at && d.local_mtime && *d.local_mtime >= *d.local_seen_at;
}

// The one rule for a local file against its row (door.h), birth time included.
bool local_unchanged(const LocalEntry& l, const EntryRow& d) { return unchanged_since_row(local_file_of(l), d); }

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The drive's file is still what an upload of this device left there when the file changed (or
// went, or became a folder) while it was sent: the current bytes go over it, or it goes.
bool left_by_own_upload(const RemoteEntry& r, const UploadBegun* u) {
  return u && !r.is_dir && u->left_size && u->left_mtime && same_size(r.size, u->left_size) &&
         r.lastModified == u->left_mtime && !tags_differ(r.etag, u->left_etag);
}

struct Decision {
  SyncActionKind kind;
  bool verify = false;
};

std::optional<Decision> decide_file(const RemoteEntry* r, const LocalEntry* l, const EntryRow* d,
                                    const UploadBegun* u) {
  using K = SyncActionKind;
  if (r && l && !l->is_dir && left_by_own_upload(*r, u)) return Decision{K::Upload};
  // Deleted here while it was sent: what the drive holds is this device's own upload of a file
  // the user removed, never a version to fetch back.
  if (r && !l && left_by_own_upload(*r, u)) return Decision{K::DeleteRemote};
  if (r && l && d) {
    const bool rc = remote_changed(*r, *d);
    const bool lu = local_unchanged(*l, *d);
    if (rc && !lu) return Decision{K::Conflict};
    if (rc) return Decision{K::Download};
    if (!lu) return Decision{K::Upload};
    return std::nullopt;
  }
  if (r && l) return Decision{K::Conflict};  // both exist, no row: nothing to compare with
  if (r && d) return Decision{remote_changed(*r, *d) ? K::Download : K::DeleteRemote};
  if (r) return Decision{K::Download};
  if (l && d) return Decision{local_unchanged(*l, *d) ? K::DeleteLocal : K::Upload};
  if (l) return Decision{K::Upload};
  return std::nullopt;  // known only by its row: the row stays
}

void sort_by_depth(std::vector<FolderStep>& steps, bool parents_first) {
  std::stable_sort(steps.begin(), steps.end(), [parents_first](const FolderStep& a, const FolderStep& b) {
    return parents_first ? path_depth(a.key) < path_depth(b.key) : path_depth(a.key) > path_depth(b.key);
  });
}

}  // namespace

// An absent stored value makes the file count as changed. For a racy row, the time's
// nanoseconds must be those recorded too: a write after the row was read moved them.
bool file_unchanged_since_row(const EntryRow& d, std::uint64_t size, std::int64_t mtime,
                              std::optional<std::int64_t> mtime_ns) {
  return d.local_size && *d.local_size >= 0 && static_cast<std::uint64_t>(*d.local_size) == size &&
         d.local_mtime && *d.local_mtime == mtime &&
         !(racy(d) && d.local_mtime_ns && (!mtime_ns || *d.local_mtime_ns != *mtime_ns));
}

void detect_renames(std::vector<SyncAction>& actions, const LocalMap& local, const RowMap& rows) {
  using Pair = std::pair<std::uint64_t, std::int64_t>;
  std::map<Pair, std::vector<std::size_t>> fresh;     // Upload actions of new files
  std::map<Pair, std::vector<std::size_t>> vanished;  // DeleteRemote actions of known files
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const SyncAction& a = actions[i];
    if (a.kind == SyncActionKind::Upload) {
      // A name the drive already holds is no new file, whatever its row.
      if (rows.contains(a.path) || a.remote) continue;
      const LocalEntry* l = find_in(local, a.path);
      if (!l) continue;
      fresh[{l->size, l->mtime}].push_back(i);
    } else if (a.kind == SyncActionKind::DeleteRemote) {
      const EntryRow* d = find_in(rows, a.path);
      if (!d || !d->local_size || !d->local_mtime || *d->local_size < 0) continue;
      // The drive holds no longer what the row recorded (an upload of a file removed while it was
      // sent): its bytes stand for no local file.
      if (a.remote && remote_changed(*a.remote, *d)) continue;
      vanished[{static_cast<std::uint64_t>(*d->local_size), *d->local_mtime}].push_back(i);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> renames;  // (upload index, delete index)
  std::vector<bool> to_verify;
  for (const auto& [pair, deletes] : vanished) {
    auto it = fresh.find(pair);
    if (it == fresh.end() || it->second.size() != 1 || deletes.size() != 1) continue;
    // The same size and time are not the same file (tar, cp -p and rsync -t give a new file its
    // original's time): the row's file identity decides, else the bytes are compared first.
    const EntryRow* d = find_in(rows, actions[deletes.front()].path);
    const LocalEntry* l = find_in(local, actions[it->second.front()].path);
    const bool identity_known = d->local_dev && d->local_ino && l->ino != 0;
    if (identity_known && (static_cast<std::uint64_t>(*d->local_dev) != l->dev ||
                           static_cast<std::uint64_t>(*d->local_ino) != l->ino)) {
      continue;
    }
    // Moved, the drive's bytes of the old name stand for the new file: only while it is unchanged
    // since that row by the planner's own rule (a save in the row's second moved the nanoseconds).
    // The same rule as the planner's, birth time included: a file made after the row was read is
    // not the file that vanished, whatever its size and times.
    if (!local_unchanged(*l, *d)) continue;
    renames.emplace_back(it->second.front(), deletes.front());
    to_verify.push_back(!identity_known);
  }
  if (renames.empty()) return;
  std::vector<bool> drop(actions.size(), false);
  for (std::size_t n = 0; n < renames.size(); ++n) {
    const auto& [up, del] = renames[n];
    actions[up].kind = SyncActionKind::Move;
    actions[up].from = actions[del].path;
    actions[up].verify = to_verify[n];
    // The move stands for the old file's delete: it carries that file's drive entry and row.
    actions[up].remote = actions[del].remote;
    actions[up].row = find_in(rows, actions[del].path);
    if (!actions[up].local) actions[up].local = find_in(local, actions[up].path);
    drop[del] = true;
  }
  std::vector<SyncAction> kept;
  kept.reserve(actions.size() - renames.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(actions[i]));
  }
  actions = std::move(kept);
}

namespace {

// A name as a case-folding file system compares it: each character lower-cased (Unicode simple
// case mapping of the C.UTF-8 locale); bytes that are not UTF-8 stay as they are.
std::string folded(std::string_view name) {
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = 0;
    if (!utf8::next(name, pos, c)) {
      out.push_back(name[pos++]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      utf8::append(utf8_locale ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale)) : c, out);
    }
  }
  return out;
}

bool at_or_below(std::string_view key, std::string_view dir) {
  return key.size() >= dir.size() && key.compare(0, dir.size(), dir) == 0 &&
         (key.size() == dir.size() || key[dir.size()] == '/');
}

}  // namespace

void drop_case_collisions(PassPlan& plan) {
  // Drive entries grouped by parent and folded name.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const auto& [key, entry] : plan.remote) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) continue;
    groups[{key.substr(0, slash), folded(std::string_view(key).substr(slash + 1))}].push_back(key);
  }
  std::vector<std::string> dropped;
  for (auto& [group, keys] : groups) {
    if (keys.size() < 2) continue;
    std::sort(keys.begin(), keys.end());
    // The name already here keeps it, else the one synced before, else the first.
    auto rank = [&](const std::string& k) {
      if (plan.local.contains(k)) return 0;
      if (plan.rows.contains(k)) return 1;
      return 2;
    };
    const std::string kept = *std::min_element(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      return rank(a) < rank(b);
    });
    const std::string kept_name = kept.substr(kept.rfind('/') + 1);
    for (const auto& k : keys) {
      if (k == kept) continue;
      const bool folder = plan.remote.at(k).is_dir;
      logging::logger("tolvrane_drive_lib::sync")
          .warn("{} distant ignoré, son nom ne diffère de {} que par la casse et le dossier local ne les distingue pas : {}",
                folder ? "dossier" : "fichier", kept, k);
      plan.left_out.push_back(LeftOutItem{
          k, k.substr(k.rfind('/') + 1),
          fmt::format("Son nom ne diffère de « {} » que par la casse, et le dossier local ne les distingue pas.",
                      kept_name)});
      dropped.push_back(k);
    }
  }
  drop_subtrees(plan, dropped);
}

void drop_subtrees(PassPlan& plan, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto gone = [&](const std::string& key) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& d) { return at_or_below(key, d); });
  };
  std::erase_if(plan.actions, [&](const SyncAction& a) { return gone(a.path) || (!a.from.empty() && gone(a.from)); });
  for (auto* list : {&plan.dirs_to_record, &plan.dirs_to_create_local, &plan.dirs_to_create_remote,
                     &plan.dirs_to_remove_local, &plan.dirs_to_delete_remote, &plan.dirs_to_forget}) {
    std::erase_if(*list, [&](const FolderStep& step) { return gone(step.key); });
  }
}

namespace {

bool strictly_below(std::string_view key, std::string_view dir) {
  return key.size() > dir.size() && at_or_below(key, dir);
}

// Whether one side's entries below `dir` are exactly those the rows hold there, each of the
// same kind and, for a file, `same` as its row.
template <class Map, class Same>
bool subtree_as_rows(const Map& side, const RowMap& rows, std::string_view dir, Same same) {
  std::size_t on_side = 0;
  for (const auto& [key, entry] : side) {
    if (!strictly_below(key, dir)) continue;
    ++on_side;
    const EntryRow* d = find_in(rows, key);
    if (!d || d->is_dir != entry.is_dir || (!entry.is_dir && !same(entry, *d))) return false;
  }
  std::size_t in_rows = 0;
  for (const auto& [key, row] : rows) {
    if (strictly_below(key, dir)) ++in_rows;
  }
  return on_side == in_rows;
}

}  // namespace

std::vector<TypeChange> find_type_changes(const PassPlan& plan) {
  std::vector<TypeChange> changes;
  for (const auto& [key, r] : plan.remote) {
    const LocalEntry* l = find_in(plan.local, key);
    if (!l || l->is_dir == r.is_dir) continue;
    if (std::any_of(plan.held_folders.begin(), plan.held_folders.end(),
                    [&](const std::string& dir) { return at_or_below(key, dir); })) {
      continue;
    }
    const EntryRow* d = find_in(plan.rows, key);
    // A file replaced here by a folder while it was sent: the drive's file is this device's own
    // upload, which gives way to the folder, row or no row.
    const bool own_upload =
        l->is_dir && !plan.uploads.empty() && left_by_own_upload(r, find_in(plan.uploads, key)) && (!d || !d->is_dir);
    if (own_upload) {
      changes.push_back({key, TypeChangeKind::LocalFolderOverDriveFile, true});
      continue;
    }
    if (!d) continue;
    if (!r.is_dir && !d->is_dir) {
      changes.push_back({key, TypeChangeKind::LocalFolderOverDriveFile, !remote_changed(r, *d)});
    } else if (!r.is_dir && d->is_dir) {
      changes.push_back({key, TypeChangeKind::DriveFileOverLocalFolder,
                         subtree_as_rows(plan.local, plan.rows, key, local_unchanged)});
    } else if (r.is_dir && d->is_dir) {
      changes.push_back({key, TypeChangeKind::LocalFileOverDriveFolder,
                         subtree_as_rows(plan.remote, plan.rows, key,
                                         [](const RemoteEntry& e, const EntryRow& row) { return !remote_changed(e, row); })});
    }
  }
  return changes;
}

PassPlan plan_changes(RemoteMap remote, LocalMap local, RowMap rows, UploadMap uploads) {
  PassPlan plan;
  plan.remote = std::move(remote);
  plan.local = std::move(local);
  plan.rows = std::move(rows);
  plan.uploads = std::move(uploads);

  // The union of keys, viewing the maps' own strings (the maps are not touched again), each with
  // what the three views hold for it: the drive's keys, then the local ones the drive lacks, then
  // those only the rows know. Files are decided as they come; only the keys that are a folder in
  // some view are kept, for the folder lists once the file actions are known.
  struct Views {
    std::string_view key;
    const RemoteEntry* r = nullptr;
    const LocalEntry* l = nullptr;
    const EntryRow* d = nullptr;
  };
  std::vector<Views> folders;
  auto visit = [&plan, &folders](std::string_view key, const RemoteEntry* r, const LocalEntry* l, const EntryRow* d) {
    if ((r && r->is_dir) || (l && l->is_dir) || (d && d->is_dir)) folders.push_back(Views{key, r, l, d});
    // The first view that knows the key says whether it is a folder.
    const bool folder = r ? r->is_dir : l ? l->is_dir : d->is_dir;
    if (folder) return;
    const UploadBegun* begun = plan.uploads.empty() ? nullptr : find_in(plan.uploads, key);
    if (auto decided = decide_file(r, l, d, begun)) {
      plan.actions.push_back(SyncAction{std::string(key), decided->kind, {}, decided->verify, r, l, d});
    }
  };
  for (const auto& [k, v] : plan.remote) visit(k, &v, find_in(plan.local, k), find_in(plan.rows, k));
  for (const auto& [k, v] : plan.local) {
    if (!plan.remote.contains(k)) visit(k, nullptr, &v, find_in(plan.rows, k));
  }
  for (const auto& [k, v] : plan.rows) {
    if (!plan.remote.contains(k) && !plan.local.contains(k)) visit(k, nullptr, nullptr, &v);
  }

  detect_renames(plan.actions, plan.local, plan.rows);

  // Every folder that holds, at any depth, a file being sent: such a folder must exist on the drive.
  std::unordered_set<std::string_view> sending_parents;
  for (const SyncAction& a : plan.actions) {
    if (a.kind != SyncActionKind::Upload && a.kind != SyncActionKind::Conflict) continue;
    const std::string_view p = a.path;
    for (std::size_t pos = p.find('/', 1); pos != std::string_view::npos; pos = p.find('/', pos + 1)) {
      sending_parents.insert(p.substr(0, pos));
    }
  }

  for (const Views& views : folders) {
    const auto [key, r, l, d] = views;
    const bool rf = r && r->is_dir;
    const bool lf = l && l->is_dir;
    const bool df = d && d->is_dir;
    std::vector<FolderStep>* list = nullptr;
    if (rf && lf && !df) {
      list = &plan.dirs_to_record;
    } else if (rf && !lf && df) {
      list = &plan.dirs_to_delete_remote;
    } else if (rf && !lf && !df) {
      list = &plan.dirs_to_create_local;
    } else if (!rf && lf && !df) {
      list = &plan.dirs_to_create_remote;
    } else if (!rf && lf && df) {
      list = sending_parents.contains(key) ? &plan.dirs_to_create_remote : &plan.dirs_to_remove_local;
    } else if (!rf && !lf && df) {
      list = &plan.dirs_to_forget;
    }
    if (list) list->push_back(FolderStep{std::string(key), r, l, d});
  }

  sort_by_depth(plan.dirs_to_create_local, true);
  sort_by_depth(plan.dirs_to_create_remote, true);
  sort_by_depth(plan.dirs_to_remove_local, false);
  sort_by_depth(plan.dirs_to_delete_remote, false);
  return plan;
}

}  // namespace tolvrane

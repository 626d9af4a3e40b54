// A second look at the drive before a local file goes because of what one listing said: the file
// absent (a local delete), or its name now a folder (the file gives way to the folder), or a local
// folder's name now a file. A stale or odd listing then deletes nothing: the local file and its row
// stay for the next pass, which lists afresh.

#include <string>

#include "sync/executor.h"

namespace tolvrane {

namespace {

std::string parent_of(const std::string& key) {
  const auto slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

}  // namespace

// How many names of each folder the plan may ask about: a folder with one asks the drive for
// that name alone (PROPFIND depth 0), one with several lists the folder once for all of them.
void Executor::count_second_looks() {
  if (second_look_counts_) return;
  second_look_counts_.emplace();
  for (const auto& action : plan_.actions) {
    if (action.kind == SyncActionKind::DeleteLocal) ++(*second_look_counts_)[parent_of(action.path)];
  }
  for (const auto& step : plan_.dirs_to_create_local) {
    if (step.local && !step.local->is_dir) ++(*second_look_counts_)[parent_of(step.key)];
  }
}

Executor::DriveSays Executor::look_again(const std::string& key) {
  count_second_looks();
  const std::string parent = parent_of(key);
  const auto count = second_look_counts_->find(parent);
  if (count == second_look_counts_->end() || count->second < 2) {
    auto now = ctx_.client.stat(key);
    if (!now.ok()) {
      if (now.error().kind() == ErrorKind::NotFound) return DriveSays::Absent;
      sync_log().warn("{} : second regard sur le serveur impossible ({}) — conservé localement", key,
                      now.error().message());
      return DriveSays::Unknown;
    }
    // An answer that lists nothing is no word that the file is gone.
    if (!now->has_value()) return DriveSays::Unknown;
    return (*now)->is_dir ? DriveSays::Folder : DriveSays::File;
  }
  auto listed = folder_listings_.find(parent);
  if (listed == folder_listings_.end()) {
    std::optional<std::unordered_map<std::string, bool>> entries;
    auto listing = ctx_.client.list_folder(parent);
    if (listing.ok()) {
      entries.emplace();
      for (const auto& entry : *listing) entries->emplace(entry.path, entry.is_dir);
    } else if (listing.error().kind() == ErrorKind::NotFound && parent != ctx_.sync_zone) {
      entries.emplace();  // the folder itself is gone, and all it held (the zone's 404 never says that)
    } else {
      sync_log().warn("{} : second regard sur le serveur impossible ({}) — son contenu est conservé localement",
                      parent, listing.error().message());
    }
    listed = folder_listings_.emplace(parent, std::move(entries)).first;
  }
  if (!listed->second) return DriveSays::Unknown;
  const auto entry = listed->second->find(key);
  if (entry == listed->second->end()) return DriveSays::Absent;
  return entry->second ? DriveSays::Folder : DriveSays::File;
}

bool Executor::drive_confirms(const std::string& key, DriveSays expected) {
  const DriveSays now = look_again(key);
  if (now == expected) return true;
  if (now != DriveSays::Unknown) {
    sync_log().warn("{} : le serveur ne le confirme pas au second regard — conservé localement", key);
  }
  unconfirmed_.push_back(key);
  kept_.insert(key);
  return false;
}

bool Executor::holds_unconfirmed(const std::string& dir) const {
  for (const auto& key : unconfirmed_) {
    if (is_below(key, dir)) return true;
  }
  return false;
}

}  // namespace tolvrane

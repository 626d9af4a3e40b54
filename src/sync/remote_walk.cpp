#include "sync/remote_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "log.h"
#include "sync/execute.h"
#include "sync/reserved_names.h"
#include "sync/paths.h"
#include "utf8.h"

namespace tolvrane {

namespace {

// The piece of `path` directly below `folder`, or none when `path` is anything else (the
// folder itself, an ancestor, a deeper entry, another spelling of the folder).
std::optional<std::string_view> direct_child(std::string_view folder, std::string_view path) {
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view piece = path.substr(folder.size() + 1);
  if (piece.find('/') != std::string_view::npos || piece == "." || piece == "..") return std::nullopt;
  return piece;
}

// What one listing adds to the walk: its entries to record, in the order of the answer, and the
// folders among them (a later entry of the same path replaces an earlier one).
struct FolderResult {
  std::vector<RemoteEntry> entries;
  std::vector<std::string> subfolders;
  std::vector<LeftOutItem> left_out;  // names dropped with a warning
  std::optional<std::string> unlisted;  // the folder itself, left out
};

// Checks and filters one folder's listing; needs nothing of the rest of the walk.
Result<FolderResult> read_listing(const std::string& folder, std::vector<RemoteEntry> listed) {
  FolderResult out;
  out.entries.reserve(listed.size());
  for (RemoteEntry& entry : listed) {
    auto piece = direct_child(folder, entry.path);
    if (!piece) {
      return AppError::protocol(
          fmt::format("réponse inattendue pour {} : {} n'est pas dans ce dossier", folder, entry.path));
    }
    // The path's own piece decides, as it names the local file: a display name is only the
    // server's label (one like "~$report.docx" would hide a file the drive keeps).
    if (is_ignored(*piece)) continue;
    if (entry.path_replaced || !is_syncable_name(*piece)) {
      logging::logger("tolvrane_drive_lib::sync")
          .warn("élément distant ignoré, nom impossible à reproduire localement : {}", utf8::sanitized(entry.path));
      out.left_out.push_back(LeftOutItem{utf8::sanitized(entry.path), utf8::sanitized(*piece), kDriveNameRefused});
      continue;
    }
    if (entry.is_dir) out.subfolders.push_back(entry.path);
    // The key's last piece is the name: the walk does not keep it twice.
    entry.name = std::string();
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// The walk's shared state; every field behind `mutex`.
struct Walk {
  Walk(std::string_view zone, const FolderLister& list, UnlistedFolders* unlisted)
      : zone(zone), list(list), unlisted(unlisted) {}

  std::string_view zone;
  const FolderLister& list;
  UnlistedFolders* unlisted;
  std::mutex mutex;
  std::condition_variable changed;
  RemoteMap remote;
  std::vector<LeftOutItem> left_out;
  std::vector<std::string> stack;  // folders still to list, most recent last (depth first)
  std::unordered_set<std::string> listed;
  std::size_t in_flight = 0;
  std::optional<AppError> failure;     // the first failure: nothing more is listed
  std::exception_ptr thrown;           // or the first exception out of the lister

  bool done() const { return failure || thrown || (stack.empty() && in_flight == 0); }

  // Whether a sub-folder's failed listing concerns that folder alone: the rule of the items
  // (a refusal of the request), or a 5xx or a transport error while the zone answers.
  bool folder_alone(const AppError& error) const {
    if (is_item_failure(error)) return true;
    return may_be_item_failure(error) && unlisted->zone_answers && unlisted->zone_answers();
  }

  // A folder left out: nothing below it is known, which the pass must not read as emptied.
  static FolderResult unlisted_folder(const std::string& folder, const AppError& error) {
    const std::string key = utf8::sanitized(folder);
    std::string reason = error.message();
    logging::logger("tolvrane_drive_lib::sync").warn("{} ignoré : {}", key, reason);
    FolderResult out;
    const auto slash = key.rfind('/');
    out.left_out.push_back(LeftOutItem{key, key.substr(slash + 1), std::move(reason)});
    out.unlisted = folder;
    return out;
  }

  // Records one folder's listing: its entries, then its folders to list. Called under the lock.
  void merge(FolderResult result) {
    for (LeftOutItem& item : result.left_out) left_out.push_back(std::move(item));
    if (result.unlisted) unlisted->folders.push_back(std::move(*result.unlisted));
    for (RemoteEntry& entry : result.entries) {
      std::string key = entry.path;
      remote.insert_or_assign(std::move(key), std::move(entry));
    }
    // Pushed after the listing so that a later entry of the same path decides what it is.
    for (std::string& sub : result.subfolders) {
      auto it = remote.find(sub);
      if (it != remote.end() && it->second.is_dir && !listed.contains(sub)) stack.push_back(std::move(sub));
    }
  }

  // Takes folders off the stack and lists them until the walk is over. Several of these run at
  // once, each request on its own connection.
  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return done() || !stack.empty(); });
      if (done()) return;
      std::string folder = std::move(stack.back());
      stack.pop_back();
      if (!listed.insert(folder).second) continue;
      ++in_flight;
      lock.unlock();

      std::optional<Result<FolderResult>> result;
      std::exception_ptr error;
      try {
        auto entries = list(folder);
        if (entries) {
          result.emplace(read_listing(folder, std::move(entries).value()));
        } else if (entries.error().kind() == ErrorKind::NotFound && folder != zone) {
          // A folder that vanished since its parent was listed is left out; the zone itself
          // answering 404 is a failure, since counting it empty would delete every local file.
          result.emplace(FolderResult{});
        } else if (folder != zone && unlisted && folder_alone(entries.error())) {
          result.emplace(unlisted_folder(folder, entries.error()));
        } else {
          result.emplace(std::move(entries).error());
        }
      } catch (...) {
        error = std::current_exception();
      }

      lock.lock();
      --in_flight;
      if (error) {
        if (!thrown) thrown = error;
      } else if (!result->ok()) {
        if (!failure) failure = std::move(*result).error();
      } else if (!failure && !thrown) {
        merge(std::move(*result).value());
      }
      changed.notify_all();
    }
  }
};

}  // namespace

Result<RemoteMap> walk_remote(std::string_view zone, const FolderLister& list, std::size_t connections,
                              std::vector<LeftOutItem>* left_out, UnlistedFolders* unlisted) {
  Walk walk(zone, list, unlisted);
  walk.stack.emplace_back(zone);
  std::vector<std::thread> helpers;
  try {
    for (std::size_t i = 1; i < connections; ++i) helpers.emplace_back([&walk] { walk.work(); });
  } catch (const std::system_error&) {
    // No thread to spare: the threads already started, or this one alone, do the listing.
  }
  walk.work();
  for (std::thread& t : helpers) t.join();
  if (walk.thrown) std::rethrow_exception(walk.thrown);
  if (walk.failure) return std::move(*walk.failure);
  if (unlisted) std::sort(unlisted->folders.begin(), unlisted->folders.end());
  if (left_out) {
    // In key order: the listings may have come in any order.
    std::sort(walk.left_out.begin(), walk.left_out.end(),
              [](const LeftOutItem& a, const LeftOutItem& b) { return a.path < b.path; });
    *left_out = std::move(walk.left_out);
  }
  return std::move(walk.remote);
}

}  // namespace tolvrane

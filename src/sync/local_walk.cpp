#include "sync/local_walk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "log.h"
#include "sync/door.h"
#include "sync/paths.h"
#include "sync/reserved_names.h"
#include "sync/transfers.h"
#include "utf8.h"

namespace tolvrane {

namespace {

AppError read_error(const std::filesystem::path& folder, int err) {
  return AppError::system(fmt::format("lecture de {}", utf8::sanitized(folder.native())), err);
}

struct Pending {
  std::string rel;  // as the door names it
  std::string key;
};

// The form of the engine's own temporary files: its prefix, 16 lower-case hex digits (see
// files::create_temporary_in) and its suffix. Any other name ending like them is someone else's.
bool is_part_file_name(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  if (name.size() != kPartPrefix.size() + kDigits + kPartSuffix.size()) return false;
  if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) return false;
  const std::string_view digits = name.substr(kPartPrefix.size(), kDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

namespace {

AppError folder_missing(const std::filesystem::path& sync_root) {
  return AppError::other(
      fmt::format("Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas de retour.",
                  utf8::sanitized(sync_root.native())));
}

}  // namespace

Status check_local_root(const std::filesystem::path& sync_root) {
  struct stat st {};
  if (sync_root.empty() || ::stat(sync_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return folder_missing(sync_root);
  }
  return {};
}

namespace {

// The store's record of the root whose marker was written or seen: its path.
constexpr std::string_view kMarkerRecordKey = "root_marker";

bool marker_there(const LocalFolder& folder) {
  auto there = folder.look(kRootMarkerName);
  return there.ok() && there->has_value();
}

// The root as recorded: "/a//b/" and "/a/./b" name the same folder as "/a/b".
std::string recorded_form(const std::filesystem::path& sync_root) {
  std::string text = sync_root.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<bool> marker_recorded(const std::filesystem::path& sync_root, const StateStore& store) {
  auto recorded = store.meta_value(kMarkerRecordKey);
  if (!recorded.ok()) return std::move(recorded).error();
  return recorded->has_value() && **recorded == recorded_form(sync_root);
}

Status record_marker(const std::filesystem::path& sync_root, const StateStore& store) {
  auto recorded = marker_recorded(sync_root, store);
  if (!recorded.ok()) return std::move(recorded).error();
  if (*recorded) return {};
  return store.set_meta_value(kMarkerRecordKey, recorded_form(sync_root));
}

// Written to a new file of the engine's own form, then given the marker's name without replacing
// anything: a name there already (a marker just made by someone else, a link) is left as it is.
Status write_marker(LocalFolder& folder) {
  const std::filesystem::path marker = folder.full_path(kRootMarkerName);
  auto made = folder.create_file("", kPartPrefix, kPartSuffix, 0644);
  if (!made.ok()) return std::move(made).error();
  static constexpr std::string_view kText = "Dossier synchronisé par Tolvrane Drive.\n";
  const bool written = files::write_all(made->fd.get(), kText);
  const int err = errno;
  made->fd = files::UniqueFd();
  if (!written) {
    (void)folder.remove_file(made->name);
    return AppError::system(fmt::format("écriture de {}", utf8::sanitized(marker.native())), err);
  }
  auto named = folder.rename_no_replace(made->name, kRootMarkerName);
  if (!named.ok()) {
    (void)folder.remove_file(made->name);
    if (named.error().kind() == ErrorKind::AlreadyExists) return {};
    return AppError::system(fmt::format("écriture de {}", utf8::sanitized(marker.native())), named.error().cause());
  }
  return {};
}

}  // namespace

Status check_root_marker(LocalFolder& folder, const LocalMap& local, const RowMap& rows, const StateStore& store) {
  const std::filesystem::path& sync_root = folder.root();
  if (marker_there(folder)) return record_marker(sync_root, store);
  if (!rows.empty()) {
    auto recorded = marker_recorded(sync_root, store);
    if (!recorded.ok()) return std::move(recorded).error();
    // This root had its marker: whatever the folder holds now, it is not the one synced.
    if (*recorded) return folder_missing(sync_root);
    bool known = false;
    for (const auto& [key, entry] : local) {
      if (rows.contains(key)) {
        known = true;
        break;
      }
    }
    if (!known) return folder_missing(sync_root);
  }
  TOLVRANE_TRY(write_marker(folder));
  return record_marker(sync_root, store);
}

Status check_root_marker_present(const std::filesystem::path& sync_root, const StateStore& store) {
  auto folder = open_local_folder(sync_root);
  if (folder.ok() && marker_there(**folder)) return {};
  auto rows = store.has_entries();
  if (!rows.ok()) return std::move(rows).error();
  // Without rows the next pass writes the marker and merges; nothing waits for it.
  if (*rows) return folder_missing(sync_root);
  return {};
}

bool root_folds_case(const LocalFolder& folder) {
  std::string upper(kRootMarkerName);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto marker = folder.look(kRootMarkerName);
  auto probe = folder.look(upper);
  return marker.ok() && *marker && probe.ok() && *probe && (*marker)->size == (*probe)->size &&
         (*marker)->mtime == (*probe)->mtime;  // inode numbers may differ through FUSE
}

Result<LocalMap> walk_local(const std::filesystem::path& sync_root, std::string_view sync_zone,
                            std::vector<LeftOutItem>* left_out, std::vector<std::string>* links,
                            std::vector<std::string>* unreadable) {
  auto folder = open_local_folder(sync_root);
  if (!folder.ok()) return read_error(sync_root, ENOENT);
  return walk_local(**folder, sync_zone, left_out, links, unreadable);
}

Result<LocalMap> walk_local(LocalFolder& door, std::string_view sync_zone, std::vector<LeftOutItem>* left_out,
                            std::vector<std::string>* links, std::vector<std::string>* unreadable) {
  const std::filesystem::path& sync_root = door.root();
  LocalMap local;
  std::vector<Pending> stack{{std::string(), std::string(sync_zone)}};
  bool at_root = true;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    const bool root = at_root;
    at_root = false;
    // What this folder added to the walk: the folders it pushed are on top of the stack.
    const std::size_t stacked = stack.size();
    // A folder below the root that cannot be read is left out whole, as long as the root itself
    // is there: an unreadable folder is no reason to stop everything else, and reading it as
    // empty would delete what it holds on the drive.
    auto failed = [&](int err) -> std::optional<AppError> {
      const std::filesystem::path path = door.full_path(folder.rel);
      AppError error = read_error(path, err);
      if (root || !unreadable || !check_local_root(sync_root).ok()) return error;
      std::string key = utf8::sanitized(folder.key);
      logging::logger("tolvrane_drive_lib::sync").warn("{} ignoré : {}", key, error.message());
      if (left_out) left_out->push_back(LeftOutItem{key, utf8::sanitized(path.filename().native()), error.message()});
      stack.resize(stacked);
      std::erase_if(local, [&](const auto& entry) {
        const std::string& k = entry.first;
        return k.size() > folder.key.size() && k.compare(0, folder.key.size(), folder.key) == 0 &&
               k[folder.key.size()] == '/';
      });
      unreadable->push_back(folder.key);
      return std::nullopt;
    };

    // Every folder is opened from the root's descriptor, no link followed at any piece: one that
    // turned into a link meanwhile is not read.
    auto members = door.list(folder.rel);
    if (!members.ok()) {
      if (auto error = failed(members.error().system_errno())) return std::move(*error);
      continue;
    }
    for (LocalMember& member : *members) {
      const std::string_view raw = member.name;
      if (is_ignored(utf8::sanitized(raw))) {
        // Only one pass runs at a time: a temporary file of a download is a leftover of one
        // stopped midway (its name is random, so no later download overwrites it). Other names
        // ending like it (a user's copy of a half-fetched file) are only ignored. A file or a
        // link (never what a link points to, never a folder).
        if (is_part_file_name(raw) && (member.file.is_file() || member.file.kind == LocalKind::Link)) {
          (void)door.remove_file(folder.rel.empty() ? member.name : folder.rel + "/" + member.name);
        }
        continue;
      }
      const bool is_dir = member.file.is_folder();
      if (links && member.file.kind == LocalKind::Link && is_syncable_name(raw)) {
        links->push_back(folder.key + "/" + member.name);
      }
      // Links (to files or folders), FIFOs, sockets and devices are never synchronised.
      if (!is_dir && !member.file.is_file()) continue;

      if (!is_syncable_name(raw)) {
        logging::logger("tolvrane_drive_lib::sync")
            .warn("élément local ignoré, nom impossible à synchroniser : {}",
                  utf8::sanitized(door.full_path(folder.rel).native() + "/" + member.name));
        if (left_out) {
          left_out->push_back(
              LeftOutItem{utf8::sanitized(folder.key + "/" + member.name), utf8::sanitized(raw), kLocalNameRefused});
        }
        continue;
      }
      // Sized to the path: grown by appending, a key kept room for nearly as much again.
      std::string key;
      key.reserve(folder.key.size() + 1 + raw.size());
      key += folder.key;
      key += '/';
      key += raw;
      if (is_dir) {
        local.insert_or_assign(key, LocalEntry{0, 0, true});
        std::string rel = folder.rel.empty() ? std::move(member.name) : folder.rel + "/" + member.name;
        stack.push_back({std::move(rel), std::move(key)});
      } else {
        local.insert_or_assign(std::move(key), local_entry_of(member.file));
      }
    }
  }
  return local;
}

}  // namespace tolvrane

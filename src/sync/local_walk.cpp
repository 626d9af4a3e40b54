#include "sync/local_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include "sync/ignore.h"
#include "sync/paths.h"
#include "sync/transfers.h"
#include "utf8.h"

namespace tolvrane {

namespace {

AppError read_error(const std::filesystem::path& folder, int err) {
  return AppError::system(fmt::format("lecture de {}", utf8::sanitized(folder.native())), err);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Pending {
  std::filesystem::path path;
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

// A file or a link (never what a link points to, never a folder).
void remove_leftover(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) (void)::unlinkat(dir, name, 0);
}

// A folder whose whole path is longer than the system takes (ENAMETOOLONG) is opened piece by
// piece from the root, each piece below it a folder and no link, so that a deep tree is walked
// whole: leaving it out would read everything in it as deleted locally.
int open_piece_by_piece(const std::filesystem::path& sync_root, std::string_view sync_zone, std::string_view key) {
  int fd = ::open(sync_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest = key.substr(std::min(key.size(), sync_zone.size()));
  while (fd >= 0 && !rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string piece(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    const int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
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
  LocalMap local;
  std::vector<Pending> stack{{sync_root, std::string(sync_zone)}};
  bool at_root = true;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    const bool root = at_root;
    // What this folder added to the walk: the folders it pushed are on top of the stack.
    const std::size_t stacked = stack.size();
    // A folder below the root that cannot be read is left out whole, as long as the root itself
    // is there: an unreadable folder is no reason to stop everything else, and reading it as
    // empty would delete what it holds on the drive.
    auto failed = [&](int err) -> std::optional<AppError> {
      AppError error = read_error(folder.path, err);
      if (root || !unreadable || !check_local_root(sync_root).ok()) return error;
      std::string key = utf8::sanitized(folder.key);
      logging::logger("tolvrane_drive_lib::sync").warn("{} ignoré : {}", key, error.message());
      if (left_out) left_out->push_back(LeftOutItem{key, utf8::sanitized(folder.path.filename().native()), error.message()});
      stack.resize(stacked);
      std::erase_if(local, [&](const auto& entry) {
        const std::string& k = entry.first;
        return k.size() > folder.key.size() && k.compare(0, folder.key.size(), folder.key) == 0 &&
               k[folder.key.size()] == '/';
      });
      unreadable->push_back(folder.key);
      return std::nullopt;
    };

    // Below the root, a folder that turned into a link meanwhile is not followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at_root ? 0 : O_NOFOLLOW);
    at_root = false;
    int fd = ::open(folder.path.c_str(), flags);
    if (fd < 0 && errno == ENAMETOOLONG) fd = open_piece_by_piece(sync_root, sync_zone, folder.key);
    if (fd < 0) {
      if (auto error = failed(errno)) return std::move(*error);
      continue;
    }
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
      const int err = errno;
      ::close(fd);
      if (auto error = failed(err)) return std::move(*error);
      continue;
    }

    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (!ent) {
        if (errno != 0) {
          if (auto error = failed(errno)) return std::move(*error);
        }
        break;
      }
      const std::string_view raw = ent->d_name;
      if (raw == "." || raw == "..") continue;
      if (is_ignored(utf8::sanitized(raw))) {
        // Only one pass runs at a time: a temporary file of a download is a leftover of one
        // stopped midway (its name is random, so no later download overwrites it). Other names
        // ending like it (a user's copy of a half-fetched file) are only ignored.
        if (is_part_file_name(raw)) remove_leftover(::dirfd(dir.get()), ent->d_name);
        continue;
      }

      // One statx gives what lstat gives and, where the file system keeps it, the birth time.
      struct statx sx {};
      if (::statx(::dirfd(dir.get()), ent->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;  // gone since the listing: as if it had not been listed
        if (auto error = failed(err)) return std::move(*error);
        break;
      }
      struct stat st {};
      st.st_mode = sx.stx_mode;
      st.st_size = static_cast<off_t>(sx.stx_size);
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = sx.stx_ino;
      st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
      st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (links && S_ISLNK(st.st_mode) && is_syncable_name(raw)) {
        links->push_back(folder.key + "/" + std::string(raw));
      }
      // Links (to files or folders), FIFOs, sockets and devices are never synchronised.
      if (!is_dir && !S_ISREG(st.st_mode)) continue;

      std::filesystem::path path = folder.path / std::string(raw);
      if (!is_syncable_name(raw)) {
        logging::logger("tolvrane_drive_lib::sync")
            .warn("élément local ignoré, nom impossible à synchroniser : {}", utf8::sanitized(path.native()));
        if (left_out) {
          left_out->push_back(LeftOutItem{utf8::sanitized(folder.key + "/" + std::string(raw)), utf8::sanitized(raw),
                                          kLocalNameRefused});
        }
        continue;
      }
      std::string key = folder.key;
      key += '/';
      key += raw;
      if (is_dir) {
        local.insert_or_assign(key, LocalEntry{0, 0, true});
        stack.push_back({std::move(path), std::move(key)});
      } else {
        const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
        LocalEntry file{static_cast<std::uint64_t>(st.st_size), mtime, false, static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
        if ((sx.stx_mask & STATX_BTIME) != 0) file.born = static_cast<std::int64_t>(sx.stx_btime.tv_sec);
        local.insert_or_assign(std::move(key), file);
      }
    }
  }
  return local;
}

}  // namespace tolvrane

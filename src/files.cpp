#include "files.h"
#include "own_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

namespace tolvrane::files {

namespace fs = std::filesystem;

namespace {

AppError write_error(const fs::path& path, int error) {
  return AppError::system("écriture de " + path.string(), error);
}

Status sync_opened(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return write_error(path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return write_error(path, err);
  return {};
}

// An absolute path from the environment variable, none when unset, empty or relative.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The home folder: HOME when absolute, else the password database's entry.
std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                   entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::string system_message(int error) { return std::system_category().message(error); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Status atomic_replace(const fs::path& path, std::string_view content, std::optional<mode_t> mode) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  const fs::path target_dir = target.parent_path();
  struct stat previous {};
  const bool replaces_file = ::stat(target.c_str(), &previous) == 0 && S_ISREG(previous.st_mode);

  static std::atomic<unsigned> counter{0};
  const std::string prefix = "." + target.filename().string() + "." + std::to_string(::getpid()) + ".";
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target_dir / (prefix + std::to_string(counter++) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
    if (fd < 0 && errno != EEXIST) return write_error(path, errno);
  }
  if (fd < 0) return write_error(path, EEXIST);

  int err = 0;
  // Set before any byte is written; the umask has no say in an exact mode.
  if (mode) {
    if (::fchmod(fd, *mode) != 0) err = errno;
  } else if (replaces_file && ::fchmod(fd, previous.st_mode & 07777) != 0) {
    err = errno;
  }
  if (err == 0 && !write_all(fd, content)) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return write_error(path, err);
  }
  // A failure here leaves a complete file either way.
  (void)sync_folder(target_dir);
  return {};
}

Status sync_file(const fs::path& path) { return sync_opened(path, O_RDONLY); }

Status sync_folder(const fs::path& folder) { return sync_opened(folder, O_RDONLY | O_DIRECTORY); }

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Result<UniqueFd> open_folder_below(const fs::path& root, const fs::path& rel, bool create) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd at(::open(root.c_str(), kFolder));
  if (at.get() < 0) return AppError::system("ouverture de " + root.string(), errno);
  fs::path walked = root;
  for (const auto& piece : rel) {
    if (piece.empty() || piece == ".") continue;
    walked /= piece;
    int fd = ::openat(at.get(), piece.c_str(), kFolder | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.get(), piece.c_str(), 0777) != 0 && errno != EEXIST) {
        return AppError::system("création de " + walked.string(), errno);
      }
      fd = ::openat(at.get(), piece.c_str(), kFolder | O_NOFOLLOW);
    }
    if (fd < 0) {
      // A link met on the way answers ENOTDIR to O_DIRECTORY before O_NOFOLLOW is looked at on
      // some kernels: told apart here, so that the cause says what is there.
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return AppError::system((create ? "création de " : "ouverture de ") + walked.string(), err);
    }
    at = UniqueFd(fd);
  }
  return at;
}

Result<NewFile> create_temporary_in(int dir_fd, const fs::path& folder, std::string_view prefix,
                                    std::string_view suffix, mode_t mode) {
  // The error names the temporary file that could not be made (the last name drawn); before any
  // name is drawn, the prefix and suffix stand for it.
  std::string name = std::string(prefix).append(suffix);
  auto failed = [&](int err) { return AppError::system("écriture de " + (folder / name).string(), err); };
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return failed(errno);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
    name.clear();
    name.reserve(prefix.size() + 16 + suffix.size());
    name.append(prefix).append(digits, 16).append(suffix);
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return NewFile{std::move(name), UniqueFd(fd)};
    if (errno != EEXIST) return failed(errno);
  }
  return failed(EEXIST);
}

namespace {

// Neither the flag nor hard links (FAT, exFAT, some network shares): the name is taken first by
// an exclusive create (an empty file, or an empty folder for a folder), and the rename replaces
// only that placeholder; anything that held the name already makes it fail with AlreadyExists.
Status rename_over_placeholder(int from_dir, const char* from, int to_dir, const char* to) {
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return AppError::system({}, errno);
  const bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    if (::mkdirat(to_dir, to, 0700) != 0) {
      return errno == EEXIST ? AppError::already_exists() : AppError::system({}, errno);
    }
  } else {
    const int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return errno == EEXIST ? AppError::already_exists() : AppError::system({}, errno);
    }
    ::close(fd);
  }
  if (::renameat(from_dir, from, to_dir, to) != 0) {
    const int err = errno;
    ::unlinkat(to_dir, to, folder ? AT_REMOVEDIR : 0);
    return AppError::system({}, err);
  }
  return {};
}

}  // namespace

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Status rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err == EEXIST) {
    return AppError::already_exists();
  }
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
    return AppError::system({}, err);
  }
  // File systems without the flag: a hard link fails on an existing name, which gives the same
  // guarantee; the old name is dropped once the new one holds the file.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
    err = errno;
    if (err == EEXIST) {
      return AppError::already_exists();
    }
    if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
      return rename_over_placeholder(from_dir, from, to_dir, to);
    }
    return AppError::system({}, err);
  }
  if (::unlinkat(from_dir, from, 0) != 0) {
    err = errno;
    ::unlinkat(to_dir, to, 0);
    return AppError::system({}, err);
  }
  return {};
}

Status make_private_folder(const fs::path& folder) {
  auto failed = [&](int err) {
    return AppError::system("création de " + folder.string(), err);
  };
  fs::path target = folder;
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();  // "a/b/"
  if (target.empty()) return {};

  // The folders to make, deepest first, up to the first one that exists.
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path at = target;;) {
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return failed(errno);
    missing.push_back(at);
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  // An existing folder is used as it is: it may be a shared one (a test's /tmp, the parent given
  // for a file); the agent's own folders are narrowed at start-up, by name.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
      const int err = errno;
      if (err != EEXIST) return failed(err);
      // Made by someone else meanwhile: used as it is, when it is a folder.
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed(ENOTDIR);
      continue;
    }
    // The umask may have taken the owner's own rights.
    if (::chmod(it->c_str(), kPrivateFolderMode) != 0) return failed(errno);
  }
  return {};
}

Status narrow_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return AppError::system("droits de " + path.string(), errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};  // links, and what the agent never makes
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    return AppError::system("droits de " + path.string(), errno);
  }
  return {};
}

Status make_own_folders_private() {
  // The web view's folders among them are made before the web view makes them with the umask's
  // modes: they hold the page's storage.
  const std::vector<fs::path> roots = own_folders();
  Status first;
  auto keep = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  for (const auto& root : roots) {
    Status made = make_private_folder(root);
    if (!made.ok()) {
      keep(std::move(made));
      continue;
    }
    // A folder moved elsewhere and linked here is not walked: what it holds beside the agent's
    // files is not known.
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    keep(narrow_to_owner(root));
    std::error_code ec;
    // Links are neither followed nor changed: what they point to is not the agent's.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      keep(narrow_to_owner(it->path()));
    }
    if (ec) keep(AppError::system("droits de " + root.string(), ec));
  }
  return first;
}

Result<fs::path> config_dir() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg / kAppIdentifier;
  if (auto home = home_dir()) return *home / ".config" / kAppIdentifier;
  return AppError::other("dossier de configuration introuvable : ni XDG_CONFIG_HOME ni HOME ne donnent un chemin absolu");
}

Result<fs::path> cache_dir() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg / kAppIdentifier;
  if (auto home = home_dir()) return *home / ".cache" / kAppIdentifier;
  return AppError::other("dossier du cache introuvable : ni XDG_CACHE_HOME ni HOME ne donnent un chemin absolu");
}

Result<fs::path> log_dir() {
  if (auto xdg = absolute_env("XDG_STATE_HOME")) return *xdg / kAppIdentifier / "logs";
  if (auto home = absolute_env("HOME")) return *home / ".local" / "state" / kAppIdentifier / "logs";
  return AppError::other("dossier des journaux introuvable : HOME non défini");
}

Result<fs::path> webview_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / kProgramName;
  if (auto home = home_dir()) return *home / ".local" / "share" / kProgramName;
  return AppError::other("dossier des données de la vue web introuvable : ni XDG_DATA_HOME ni HOME ne donnent un chemin absolu");
}

Result<fs::path> webview_cache_dir() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg / kProgramName;
  if (auto home = home_dir()) return *home / ".cache" / kProgramName;
  return AppError::other("dossier du cache de la vue web introuvable : ni XDG_CACHE_HOME ni HOME ne donnent un chemin absolu");
}

}  // namespace tolvrane::files

#include "sync/local_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "sync/fs_clock.h"
#include "utf8.h"

namespace tolvrane {

LocalFile local_file_from(const struct statx& sx) {
  LocalFile out;
  const mode_t mode = sx.stx_mode;
  out.kind = S_ISREG(mode) ? LocalKind::File
             : S_ISDIR(mode) ? LocalKind::Folder
             : S_ISLNK(mode) ? LocalKind::Link
                             : LocalKind::Other;
  if (out.kind == LocalKind::File) out.size = sx.stx_size;
  // Before 1970 counts as 0, as it always has: otherwise such a file would never compare as
  // unchanged and would be sent again at every pass.
  out.mtime = sx.stx_mtime.tv_sec < 0 ? 0 : static_cast<std::int64_t>(sx.stx_mtime.tv_sec);
  out.mtime_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_nsec);
  out.dev = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.ino = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) != 0) out.born = static_cast<std::int64_t>(sx.stx_btime.tv_sec);
  return out;
}

namespace {

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A relative path split at its last piece. Every piece is checked: one path names one item
// below the root, never the root's parent nor the same item by two spellings.
struct Split {
  std::string_view parent;  // "" for a member of the root
  std::string_view last;    // "" only for the root itself
};

bool plain_piece(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." && piece.find('\0') == std::string_view::npos;
}

Result<Split> split(std::string_view rel, bool root_allowed) {
  if (rel.empty()) {
    if (root_allowed) return Split{};
    return AppError::protocol("chemin local vide");
  }
  std::string_view rest = rel;
  while (true) {
    const std::size_t slash = rest.find('/');
    if (!plain_piece(rest.substr(0, slash))) {
      return AppError::protocol(fmt::format("chemin local invalide : {}", utf8::sanitized(rel)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return Split{{}, rel};
  return Split{rel.substr(0, slash), rel.substr(slash + 1)};
}

// A folder opened below the root, or the root's own descriptor (not owned) for "".
struct Held {
  files::UniqueFd owned;
  int fd = -1;
};

// A piece that could not be opened as a folder: a link answers ENOTDIR to O_DIRECTORY before
// O_NOFOLLOW is looked at on some kernels; told apart here, so that the cause says what is there.
int folder_open_error(int at, const char* piece, int err) {
  struct statx sx {};
  if (err == ENOTDIR && ::statx(at, piece, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 && S_ISLNK(sx.stx_mode)) {
    return ELOOP;
  }
  return err;
}

class RealLocalFolder final : public LocalFolder {
 public:
  RealLocalFolder(std::filesystem::path root, files::UniqueFd fd) : root_(std::move(root)), root_fd_(std::move(fd)) {}

  const std::filesystem::path& root() const override { return root_; }

  Result<std::optional<LocalFile>> look(std::string_view rel) const override {
    auto parts = split(rel, true);
    if (!parts.ok()) return std::move(parts).error();
    const std::int64_t seen_at = fs_clock_seconds();
    struct statx sx {};
    if (parts->last.empty()) {
      if (::statx(root_fd_.get(), "", AT_EMPTY_PATH, kStatxMask, &sx) != 0) return failed("lecture de", rel, errno);
    } else {
      auto parent = open_folder(parts->parent, false);
      if (!parent.ok()) {
        const int err = parent.error().system_errno();
        if (err == ENOENT || err == ENOTDIR) return std::optional<LocalFile>{};
        return failed("lecture de", rel, parent.error().cause());
      }
      const std::string last(parts->last);
      if (::statx(parent->fd, last.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<LocalFile>{};
        return failed("lecture de", rel, errno);
      }
    }
    LocalFile file = local_file_from(sx);
    file.seen_at = seen_at;
    return std::optional<LocalFile>(file);
  }

  Result<std::vector<LocalMember>> list(std::string_view rel) const override {
    auto parts = split(rel, true);
    if (!parts.ok()) return std::move(parts).error();
    auto folder = open_folder(rel, false);
    if (!folder.ok()) return failed("lecture de", rel, folder.error().cause());
    // A descriptor of its own: the listing's position is never shared with another user of the
    // folder's descriptor (the root's).
    const int fd = folder->owned.get() >= 0 ? folder->owned.release() : ::openat(folder->fd, ".", kFolderFlags);
    if (fd < 0) return failed("lecture de", rel, errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return failed("lecture de", rel, err);
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};
    const std::int64_t seen_at = fs_clock_seconds();
    std::vector<LocalMember> members;
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) return failed("lecture de", rel, errno);
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct statx sx {};
      if (::statx(::dirfd(dir), ent->d_name, AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing: as if it had not been listed
        return failed("lecture de", joined(rel, name), errno);
      }
      LocalMember member{std::string(name), local_file_from(sx)};
      member.file.seen_at = seen_at;
      members.push_back(std::move(member));
    }
    return members;
  }

  Result<LocalOpened> open_file(std::string_view rel) const override {
    auto parts = split(rel, false);
    if (!parts.ok()) return std::move(parts).error();
    auto parent = open_folder(parts->parent, false);
    if (!parent.ok()) return failed("ouverture de", rel, parent.error().cause());
    const std::string last(parts->last);
    const std::int64_t seen_at = fs_clock_seconds();
    // O_NONBLOCK: a FIFO put in the file's place must not hold the pass; it is refused below.
    files::UniqueFd fd(
        ::openat(parent->fd, last.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return failed("ouverture de", rel, errno);
    struct statx sx {};
    if (::statx(fd.get(), "", AT_EMPTY_PATH, kStatxMask, &sx) != 0) return failed("ouverture de", rel, errno);
    LocalFile file = local_file_from(sx);
    if (!file.is_file()) return failed("ouverture de", rel, file.is_folder() ? EISDIR : EINVAL);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    file.seen_at = seen_at;
    return LocalOpened{std::move(fd), file};
  }

  Status make_folder(std::string_view rel) override {
    auto parts = split(rel, false);
    if (!parts.ok()) return std::move(parts).error();
    auto parent = open_folder(parts->parent, false);
    if (!parent.ok()) return failed("création de", rel, parent.error().cause());
    const std::string last(parts->last);
    if (::mkdirat(parent->fd, last.c_str(), 0777) == 0) return {};
    const int err = errno;
    if (err == EEXIST) {
      struct statx sx {};
      if (::statx(parent->fd, last.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 && S_ISDIR(sx.stx_mode)) {
        return {};
      }
    }
    return failed("création de", rel, err);
  }

  Status make_folders(std::string_view rel) override {
    auto parts = split(rel, true);
    if (!parts.ok()) return std::move(parts).error();
    auto folder = open_folder(rel, true);
    if (!folder.ok()) return std::move(folder).error();
    return {};
  }

  Result<LocalNewFile> create_file(std::string_view folder_rel, std::string_view prefix, std::string_view suffix,
                                   mode_t mode) override {
    auto parts = split(folder_rel, true);
    if (!parts.ok()) return std::move(parts).error();
    auto folder = open_folder(folder_rel, false);
    if (!folder.ok()) return failed("écriture de", folder_rel, folder.error().cause());
    auto made = files::create_temporary_in(folder->fd, full_path(folder_rel), prefix, suffix, mode);
    if (!made.ok()) return std::move(made).error();
    return LocalNewFile{std::move(made->name), std::move(made->fd)};
  }

  Status replace(std::string_view from, std::string_view to) override { return rename(from, to, false); }

  Status rename_no_replace(std::string_view from, std::string_view to) override { return rename(from, to, true); }

  Status remove_file(std::string_view rel) override { return remove(rel, 0); }

  Status remove_folder(std::string_view rel) override { return remove(rel, AT_REMOVEDIR); }

  Status sync(std::string_view rel) override {
    auto parts = split(rel, true);
    if (!parts.ok()) return std::move(parts).error();
    if (parts->last.empty()) {
      if (::fsync(root_fd_.get()) != 0) return failed("écriture de", rel, errno);
      return {};
    }
    auto parent = open_folder(parts->parent, false);
    if (!parent.ok()) return failed("écriture de", rel, parent.error().cause());
    const std::string last(parts->last);
    files::UniqueFd fd(::openat(parent->fd, last.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return failed("écriture de", rel, errno);
    if (::fsync(fd.get()) != 0) return failed("écriture de", rel, errno);
    return {};
  }

  Result<bool> held_by_another_program(std::string_view rel) const override {
    auto parts = split(rel, false);
    if (!parts.ok()) return std::move(parts).error();
    auto parent = open_folder(parts->parent, false);
    if (!parent.ok()) return failed("lecture de", rel, parent.error().cause());
    const std::string last(parts->last);
    // A flock, or a POSIX record lock of any part of it (asked with F_OFD_GETLK, which sees the
    // locks of every other open file, this process's own POSIX locks included). A file that
    // cannot be opened to ask is left to the rename.
    files::UniqueFd fd(::openat(parent->fd, last.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    // The probe's own flock goes with its descriptor.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
  }

 private:
  static std::string joined(std::string_view rel, std::string_view name) {
    std::string out(rel);
    if (!out.empty()) out += '/';
    out += name;
    return out;
  }

  std::string shown(std::string_view rel) const { return utf8::sanitized(full_path(rel).native()); }

  AppError failed(std::string_view verb, std::string_view rel, std::error_code cause) const {
    return AppError::system(fmt::format("{} {}", verb, shown(rel)), cause);
  }
  AppError failed(std::string_view verb, std::string_view rel, int err) const {
    return failed(verb, rel, std::error_code(err, std::system_category()));
  }

  // The folder `rel` (already checked), each piece opened from the one before without following
  // a link; with `create`, missing pieces are made on the way (mode 0777 less the umask).
  Result<Held> open_folder(std::string_view rel, bool create) const {
    Held held;
    held.fd = root_fd_.get();
    // One call where the kernel has it: resolved below the root, any link at any piece refused.
    // Any failure is asked again piece by piece below, which names the piece at fault.
    // (With `create` too: the folder is nearly always there already.)
    if (!rel.empty() && openat2_works.load(std::memory_order_relaxed)) {
      const std::string path(rel);
      struct open_how how {};
      how.flags = kFolderFlags | O_NOFOLLOW;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const long fd = ::syscall(SYS_openat2, root_fd_.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        held.owned = files::UniqueFd(static_cast<int>(fd));
        held.fd = static_cast<int>(fd);
        return held;
      }
      if (errno == ENOSYS || errno == EPERM) openat2_works.store(false, std::memory_order_relaxed);
    }
    std::string_view rest = rel;
    std::size_t walked = 0;
    std::string piece;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      piece.assign(rest.substr(0, slash));
      walked += piece.size() + (walked == 0 ? 0 : 1);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      int fd = ::openat(held.fd, piece.c_str(), kFolderFlags | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(held.fd, piece.c_str(), 0777) != 0 && errno != EEXIST) {
          return failed("création de", rel.substr(0, walked), errno);
        }
        fd = ::openat(held.fd, piece.c_str(), kFolderFlags | O_NOFOLLOW);
      }
      if (fd < 0) {
        const int err = folder_open_error(held.fd, piece.c_str(), errno);
        return failed(create ? "création de" : "ouverture de", rel.substr(0, walked), err);
      }
      held.owned = files::UniqueFd(fd);
      held.fd = fd;
    }
    return held;
  }

  Status rename(std::string_view from, std::string_view to, bool no_replace) {
    auto what = fmt::format("renommage de {} en {}", shown(from), shown(to));
    auto from_parts = split(from, false);
    if (!from_parts.ok()) return std::move(from_parts).error();
    auto to_parts = split(to, false);
    if (!to_parts.ok()) return std::move(to_parts).error();
    auto from_dir = open_folder(from_parts->parent, false);
    if (!from_dir.ok()) return AppError::system(what, from_dir.error().cause());
    // Within one folder (a download put in place, a copy set aside) that folder is opened once.
    std::optional<Result<Held>> other;
    if (to_parts->parent != from_parts->parent) {
      other.emplace(open_folder(to_parts->parent, false));
      if (!other->ok()) return AppError::system(what, other->error().cause());
    }
    const int to_fd = other ? (*other)->fd : from_dir->fd;
    const std::string from_name(from_parts->last);
    const std::string to_name(to_parts->last);
    if (no_replace) {
      auto renamed = files::rename_no_replace_at(from_dir->fd, from_name.c_str(), to_fd, to_name.c_str());
      if (renamed.ok()) return {};
      // The kind says the name is taken (it has no text of its own to hold the path).
      if (renamed.error().kind() == ErrorKind::AlreadyExists) return AppError::already_exists();
      return AppError::system(what, renamed.error().cause());
    }
    if (::renameat(from_dir->fd, from_name.c_str(), to_fd, to_name.c_str()) != 0) {
      return AppError::system(what, errno);
    }
    return {};
  }

  Status remove(std::string_view rel, int flags) {
    auto parts = split(rel, false);
    if (!parts.ok()) return std::move(parts).error();
    auto parent = open_folder(parts->parent, false);
    if (!parent.ok()) return failed("suppression de", rel, parent.error().cause());
    const std::string last(parts->last);
    if (::unlinkat(parent->fd, last.c_str(), flags) != 0) return failed("suppression de", rel, errno);
    return {};
  }

  std::filesystem::path root_;
  files::UniqueFd root_fd_;
  // Whether the kernel (or its sandbox) lets openat2 through.
  static inline std::atomic<bool> openat2_works{true};
};

}  // namespace

Result<std::shared_ptr<LocalFolder>> open_local_folder(const std::filesystem::path& root) {
  auto missing = [&] {
    return AppError::other(
        fmt::format("Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas de retour.",
                    utf8::sanitized(root.native())));
  };
  if (root.empty() || !root.is_absolute()) return missing();
  // The root is the user's choice: a link there is followed, once, here.
  files::UniqueFd fd(::open(root.c_str(), kFolderFlags));
  if (fd.get() < 0) return missing();
  return std::shared_ptr<LocalFolder>(std::make_shared<RealLocalFolder>(root, std::move(fd)));
}

}  // namespace tolvrane

#include "sync/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.h"
#include "sync/reserved_names.h"
#include "sync/paths.h"
#include "utf8.h"

namespace tolvrane {

namespace {

constexpr const char* kTarget = "tolvrane_drive_lib::sync::watcher";

// Creation, removal, data and name changes. Attribute changes (chmod, times) and accesses are
// metadata only and wake nobody.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string last_component(const std::filesystem::path& p) {
  std::filesystem::path name = p.filename();
  if (name.empty()) name = p.parent_path().filename();  // "dir/" form
  return name.native();
}

}  // namespace

struct Watcher::Impl {
  int inotify_fd = -1;
  int wake_fd = -1;
  Callback on_change;
  std::filesystem::path root;
  std::unordered_map<int, std::filesystem::path> watched;  // watch descriptor -> folder
  bool limit_reported = false;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void raise() {
    try {
      if (on_change) on_change();
    } catch (...) {
      // The callback only sets a flag; nothing it might throw may reach the thread's top.
    }
  }

  void notice(std::string_view name) {
    if (!name.empty() && !is_ignored(utf8::sanitized(name))) raise();
  }

  // Watches `top` and every folder below it. With `report_contents`, any entry found raises
  // the flag: it may have been created before its folder's watch existed.
  // Links below the top are never followed; the top itself is followed only when asked (the root).
  // The watches stay path-based (IN_DONT_FOLLOW | IN_ONLYDIR), outside the sync folder's door: a
  // watch only wakes a pass, which then reaches every file through the door; nothing here reads
  // or changes a file.
  void add_tree(const std::filesystem::path& top, bool report_contents, bool follow_top = false) {
    std::vector<std::filesystem::path> stack{top};
    bool first = true;
    while (!stack.empty()) {
      std::filesystem::path dir = std::move(stack.back());
      stack.pop_back();
      const std::uint32_t follow = (first && follow_top) ? 0 : IN_DONT_FOLLOW;
      first = false;
      const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kEvents | IN_ONLYDIR | follow);
      if (wd < 0) {
        const int err = errno;
        // A folder gone meanwhile is no loss; at the system's watch limit one record says it all.
        if (err != ENOENT && err != ENOTDIR && !(err == ENOSPC && limit_reported)) {
          logging::logger(kTarget).warn("dossier non surveillé : {} ({})", utf8::sanitized(dir.native()),
                                        std::strerror(err));
          limit_reported = limit_reported || err == ENOSPC;
        }
        continue;
      }
      watched[wd] = dir;  // a folder moved inside the tree keeps its descriptor: update its path
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (const dirent* ent = ::readdir(d)) {
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (report_contents) notice(name);
        bool is_dir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) stack.push_back(dir / std::string(name));
      }
      ::closedir(d);
    }
  }

  // Stops watching `top` and everything below it (moved out of the tree, perhaps).
  void remove_tree(const std::filesystem::path& top) {
    const std::string prefix = top.native() + "/";
    for (auto it = watched.begin(); it != watched.end();) {
      const std::string& p = it->second.native();
      if (p == top.native() || p.starts_with(prefix)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: something changed, and new folders may lack their watch.
      raise();
      add_tree(root, false, true);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      watched.erase(ev.wd);
      return;
    }
    auto it = watched.find(ev.wd);
    if (it == watched.end()) return;
    const std::filesystem::path folder = it->second;
    const std::string name = ev.len > 0 ? std::string(ev.name) : last_component(folder);
    if (ev.mask & kEvents) notice(name);
    if ((ev.mask & IN_ISDIR) && ev.len > 0) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) add_tree(folder / name, true);
      if (ev.mask & IN_MOVED_FROM) remove_tree(folder / name);
    }
  }

  void run() {
    alignas(inotify_event) char buffer[16384];
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[1].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
        if (got <= 0) break;  // EAGAIN: drained
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
          try {
            handle(*ev);
          } catch (...) {
            // An allocation failure while handling one event must not end the process.
          }
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
  }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(impl_->wake_fd, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
}

Result<std::shared_ptr<Watcher>> Watcher::create(Callback on_change) {
  auto impl = std::make_unique<Impl>();
  impl->on_change = std::move(on_change);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) {
    return AppError::system("surveillance du dossier local", errno);
  }
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    return AppError::system("surveillance du dossier local", errno);
  }
  return std::shared_ptr<Watcher>(new Watcher(std::move(impl)));
}

Status Watcher::watch(const std::filesystem::path& root) {
  auto fail = [&root](const std::string& why) {
    return AppError::other(fmt::format("surveillance de {} : {}", utf8::sanitized(root.native()), why));
  };
  auto failed_call = [&root](int err) {
    return AppError::system(fmt::format("surveillance de {}", utf8::sanitized(root.native())), err);
  };
  if (thread_.joinable()) return fail("déjà surveillé");
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0) return failed_call(root.empty() ? ENOENT : errno);
  impl_->root = root;
  if (S_ISDIR(st.st_mode)) {
    const int wd = ::inotify_add_watch(impl_->inotify_fd, root.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) return failed_call(errno);
    impl_->watched[wd] = root;
    impl_->add_tree(root, false, true);
  } else if (S_ISREG(st.st_mode)) {
    const int wd = ::inotify_add_watch(impl_->inotify_fd, root.c_str(), kEvents);
    if (wd < 0) return failed_call(errno);
    impl_->watched[wd] = root;
  } else {
    return fail("ni un fichier ni un dossier");
  }
  try {
    thread_ = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace tolvrane

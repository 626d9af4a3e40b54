/*
 * Watches an outside tree with inotify and snapshots its content, so a test can tell whether
 * anything below it was opened, read, written, renamed or deleted. The constructor lists every
 * folder first, then puts one watch on each and maps each watch descriptor to that folder's path
 * relative to the root. take() drains the queued events and names each one through that map.
 * content_of turns a tree into a map from relative names to text that can be compared before and
 * after. The read, written, renamed and deleted tests of an event each check one group of mask
 * bits.
 */
#include "outside_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_helpers.h"

namespace tolvrane::test {

namespace fs = std::filesystem;

namespace {

// IN_OPEN counts as a read: an open that reads no bytes has still reached the outside tree.
constexpr std::uint32_t kReadMask = IN_OPEN | IN_ACCESS;
// IN_CREATE and IN_ATTRIB count as writes, since a new name or a changed time or mode alters the
// tree as much as new bytes do.
constexpr std::uint32_t kWriteMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_ATTRIB;
constexpr std::uint32_t kRenameMask = IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;
constexpr std::uint32_t kDeleteMask = IN_DELETE | IN_DELETE_SELF;

// lexically_relative gives "." for the root itself; the empty name lets take() join children
// without a "./" prefix.
std::string relative_name(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root).generic_string();
  return rel == "." ? std::string() : rel;
}

}  // namespace

TreeContent content_of(const fs::path& root) {
  TreeContent content;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return content;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = relative_name(it->path(), root);
    const auto status = it->symlink_status();
    // Links are recorded by their target text, and the iterator does not descend into a linked
    // folder by default.
    if (fs::is_symlink(status)) {
      content[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      content[rel] = "folder";
    } else {
      // Anything else is read whole, so a rewrite that keeps the same size and time still shows as
      // a difference.
      content[rel] = "file: " + read_file(it->path());
    }
  }
  return content;
}

bool OutsideEvent::read() const { return (mask & kReadMask) != 0; }
bool OutsideEvent::written() const { return (mask & kWriteMask) != 0; }
bool OutsideEvent::renamed() const { return (mask & kRenameMask) != 0; }
bool OutsideEvent::deleted() const { return (mask & kDeleteMask) != 0; }

std::string OutsideEvent::describe() const {
  static const std::pair<std::uint32_t, const char*> kNames[] = {{IN_OPEN, "OPEN"},
                                                                 {IN_ACCESS, "ACCESS"},
                                                                 {IN_MODIFY, "MODIFY"},
                                                                 {IN_CLOSE_WRITE, "CLOSE_WRITE"},
                                                                 {IN_ATTRIB, "ATTRIB"},
                                                                 {IN_CREATE, "CREATE"},
                                                                 {IN_DELETE, "DELETE"},
                                                                 {IN_DELETE_SELF, "DELETE_SELF"},
                                                                 {IN_MOVED_FROM, "MOVED_FROM"},
                                                                 {IN_MOVED_TO, "MOVED_TO"},
                                                                 {IN_MOVE_SELF, "MOVE_SELF"},
                                                                 {IN_Q_OVERFLOW, "Q_OVERFLOW"},
                                                                 {IN_ISDIR, "ISDIR"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((mask & bit) == 0) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  // An empty path is the root itself, shown as ".".
  return text + " " + (path.empty() ? std::string(".") : path);
}

OutsideWatch::OutsideWatch(const fs::path& root) {
  // The folders are listed before the first watch is on: listing them opens them.
  std::vector<fs::path> folders{root};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (fs::is_directory(it->symlink_status())) folders.push_back(it->path());
  }
  // Non-blocking, so take() stops at EAGAIN once the queue is empty instead of waiting.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
  // IN_DONT_FOLLOW keeps a folder path that is a link from placing the watch on the link's target.
  constexpr std::uint32_t kMask = kReadMask | kWriteMask | kRenameMask | kDeleteMask | IN_DONT_FOLLOW;
  auto add = [&](const fs::path& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) throw std::runtime_error("inotify_add_watch " + folder.string() + ": " + std::strerror(errno));
    // An event whose watch descriptor is missing from this map is later named "?".
    folders_[wd] = relative_name(folder, root);
  };
  for (const auto& folder : folders) add(folder);
}

OutsideWatch::~OutsideWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<OutsideEvent> OutsideWatch::take() {
  std::vector<OutsideEvent> events;
  // Each read returns whole events; the alignment lets the buffer be viewed as inotify_event
  // records.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      throw std::runtime_error(std::string("inotify read: ") + std::strerror(errno));
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      // A record is the header plus len bytes of padded name; stepping past it before the
      // IN_IGNORED skip keeps the loop moving.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // The end of a watch whose folder went: its DELETE_SELF or MOVE_SELF said it already.
      if ((ev->mask & IN_IGNORED) != 0) continue;
      OutsideEvent event;
      event.mask = ev->mask;
      const auto folder = folders_.find(ev->wd);
      std::string path = folder == folders_.end() ? std::string("?") : folder->second;
      // An event about the watched folder itself has no name and keeps the folder's path;
      // otherwise, for example, name "x.txt" on the watch of "sub" gives "sub/x.txt".
      if (ev->len > 0 && ev->name[0] != '\0') path = path.empty() ? std::string(ev->name) : path + "/" + ev->name;
      event.path = std::move(path);
      events.push_back(std::move(event));
    }
  }
  return events;
}

}  // namespace tolvrane::test

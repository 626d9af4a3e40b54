#pragma once
// A local folder at a fixed path, for the suites whose screenshots show it: test runs of several
// checkouts share /tmp, and each suite empties its fixed folder when it starts, so one run would
// pull the folder from under another's program. A suite holds the folders' one lock from before
// it empties its folder until after it has removed it. The lock is an exclusive flock on /tmp
// itself: nothing is created there, and the system drops it with the process.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tolvrane::e2e {

class FixedFolderLock {
 public:
  FixedFolderLock() : fd_(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FixedFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedFolderLock(const FixedFolderLock&) = delete;
  FixedFolderLock& operator=(const FixedFolderLock&) = delete;

 private:
  int fd_;
};

// A suite's local folder at the fixed path `path`: its parent (the suite's own folder in /tmp) is
// emptied when the suite starts and removed when it ends, the folders' lock held all along.
class FixedFolder {
 public:
  explicit FixedFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove_all(path_.parent_path());
    std::filesystem::create_directories(path_);
  }
  ~FixedFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_.parent_path(), ignored);
  }
  FixedFolder(const FixedFolder&) = delete;
  FixedFolder& operator=(const FixedFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  FixedFolderLock lock_;  // taken before the folder is emptied, let go after it is removed
  std::filesystem::path path_;
};

}  // namespace tolvrane::e2e

#pragma once
// What happens to a tree that lies outside the sync folder: every folder of it watched with
// inotify (opened, read, written, its times or rights changed, created, deleted, renamed), and
// what it holds before and after.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvrane::test {

// Relative path -> "folder", "link -> target" or "file: bytes". Reading it opens the files, so
// it is taken while no watch is on.
using TreeContent = std::map<std::string, std::string>;
TreeContent content_of(const std::filesystem::path& root);

struct OutsideEvent {
  std::uint32_t mask = 0;
  std::string path;  // relative to the watched root ("" for the root itself)

  bool read() const;     // opened or read
  bool written() const;  // written, created in, its times or rights changed
  bool renamed() const;
  bool deleted() const;
  // "OPEN|ISDIR dir/d"
  std::string describe() const;
};

class OutsideWatch {
 public:
  // Watches `root` and every folder below it, as they are now. Throws when inotify refuses.
  explicit OutsideWatch(const std::filesystem::path& root);
  ~OutsideWatch();
  OutsideWatch(const OutsideWatch&) = delete;
  OutsideWatch& operator=(const OutsideWatch&) = delete;

  // Every event queued so far. The kernel queues an event within the call that causes it, so
  // once the pass has returned and the writer has ended, all they did is there.
  std::vector<OutsideEvent> take();

 private:
  int fd_ = -1;
  std::map<int, std::string> folders_;  // watch descriptor -> relative path
};

}  // namespace tolvrane::test

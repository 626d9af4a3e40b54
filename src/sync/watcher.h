#pragma once
// The local folder watcher: inotify over the local folder and every folder below it, on a
// thread of its own. It only calls its callback (which raises the local-change flag); it never
// records which file changed. Dropping the watcher stops its thread promptly.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "error.h"

namespace tolvrane {

class Watcher {
 public:
  using Callback = std::function<void()>;

  // Sets up the notification channel. Fails with `other` "surveillance du dossier local : {}".
  static Result<std::shared_ptr<Watcher>> create(Callback on_change);

  // Watches `root` (a folder recursively, new sub-folders as they appear; or a single file)
  // and starts the thread. Fails with `other` "surveillance de {} : {}" when `root` is neither
  // a file nor a folder or cannot be watched. Called once.
  Status watch(const std::filesystem::path& root);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  struct Impl;
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace tolvrane

#include "agent/start_watcher.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "log.h"
#include "sync/watcher.h"

namespace tolvrane {

namespace {

constexpr const char* kTarget = "tolvrane_drive_lib::sync::watcher";

// One thread that restarts watchers in the order asked; a state asked for again while waiting is
// restarted once. Each restart reads the settings when it runs, so the slot ends up watching the
// folder of the latest settings. It lives for the whole process.
class Restarter {
 public:
  static Restarter& instance() {
    static Restarter* one = new Restarter();  // never destroyed: its thread may still run at exit
    return *one;
  }

  void request(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    for (const auto& queued : queue_) {
      if (queued == state) return;
    }
    queue_.push_back(std::move(state));
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<AppState> state;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        state = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        start_watcher(*state);
      } catch (...) {
        // A failed restart leaves the polling fall-back; the thread serves the next request.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<AppState>> queue_;
  bool started_ = false;
};

}  // namespace

void start_watcher(AppState& state) {
  const std::optional<std::filesystem::path> root = state.settings.get().sync_root;
  std::shared_ptr<Watcher> replaced;
  if (!root) {
    std::swap(replaced, *state.watcher.lock());
    return;
  }
  // The recursive set-up runs without the slot's lock: on a large folder it takes a while, and
  // whoever drops the watcher meanwhile (sign-out) must not wait for it.
  std::shared_ptr<Watcher> fresh;
  AppError error = AppError::other({});
  auto created = Watcher::create([flag = &state.local_changed] { flag->exchange(true); });
  if (created) {
    Status watching = (*created)->watch(*root);
    if (watching) {
      fresh = std::move(created).value();
    } else {
      error = std::move(watching).error();
    }
  } else {
    error = std::move(created).error();
  }
  if (!fresh) {
    logging::logger(kTarget).warn("dossier local non surveillé ({}) — repli sur le sondage", error.message());
  }
  {
    auto slot = state.watcher.lock();
    replaced = std::move(*slot);
    *slot = std::move(fresh);
  }
  // The previous watcher stops here, outside the lock.
}

void restart_watcher(std::shared_ptr<AppState> state) {
  if (!state) return;
  try {
    Restarter::instance().request(std::move(state));
  } catch (const std::exception& e) {
    logging::logger(kTarget).warn("redémarrage de la surveillance : {}", e.what());
  }
}

}  // namespace tolvrane

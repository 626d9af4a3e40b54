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

bool signed_in(AppState& state) { return state.client.lock()->has_value(); }

std::shared_ptr<Watcher> replace_watcher(AppState& state);

// start_watcher, for a restart asked while signed in: the watcher it made is kept only while the
// account is still signed in. A sign-out that came in between (it drops the drive client, then
// the watcher) would otherwise find the slot still empty and leave this one watching for good.
// The client is looked at after the watcher is in the slot, so either the sign-out drops it, or
// it is taken out here; the slot's lock and the client's are never held together.
void start_watcher_while_signed_in(AppState& state) {
  std::shared_ptr<Watcher> made = replace_watcher(state);
  if (!made || signed_in(state)) return;
  std::shared_ptr<Watcher> dropped;
  {
    auto slot = state.watcher.lock();
    // Only the watcher just made: one that a new sign-in put there meanwhile stays.
    if (*slot == made) dropped = std::move(*slot);
  }
  // Both go here, outside the lock.
}

struct Restart {
  std::shared_ptr<AppState> state;
  bool asked_while_signed_in = false;
};

// One thread that restarts watchers in the order asked; a state asked for again while waiting is
// restarted once, as its latest request says. Each restart reads the settings when it runs, so
// the slot ends up watching the folder of the latest settings. It lives for the whole process.
class Restarter {
 public:
  static Restarter& instance() {
    static Restarter* one = new Restarter();  // never destroyed: its thread may still run at exit
    return *one;
  }

  void request(std::shared_ptr<AppState> state) {
    const bool now_signed_in = signed_in(*state);
    std::lock_guard lock(mutex_);
    for (auto& queued : queue_) {
      if (queued.state == state) {
        queued.asked_while_signed_in = now_signed_in;
        return;
      }
    }
    queue_.push_back(Restart{std::move(state), now_signed_in});
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Restart next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        if (next.asked_while_signed_in) start_watcher_while_signed_in(*next.state);
        else start_watcher(*next.state);
      } catch (...) {
        // A failed restart leaves the polling fall-back; the thread serves the next request.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Restart> queue_;
  bool started_ = false;
};

// start_watcher, answering the watcher it put in the slot (none when the slot was emptied).
std::shared_ptr<Watcher> replace_watcher(AppState& state) {
  const std::optional<std::filesystem::path> root = state.settings.get().sync_root;
  std::shared_ptr<Watcher> replaced;
  if (!root) {
    std::swap(replaced, *state.watcher.lock());
    return nullptr;
  }
  // Deliberately outside the slot's lock: the recursive set-up takes a while on a large folder, and
  // whoever drops the watcher meanwhile (sign-out) must not wait for it. Two set-ups may then run
  // at once; the slot keeps the last one put there and the other is stopped.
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
    *slot = fresh;
  }
  // The previous watcher stops here, outside the lock.
  return fresh;
}

}  // namespace

void start_watcher(AppState& state) { replace_watcher(state); }

void restart_watcher(std::shared_ptr<AppState> state) {
  if (!state) return;
  try {
    Restarter::instance().request(std::move(state));
  } catch (const std::exception& e) {
    logging::logger(kTarget).warn("redémarrage de la surveillance : {}", e.what());
  }
}

}  // namespace tolvrane

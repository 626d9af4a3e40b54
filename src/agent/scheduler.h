#pragma once
// The single entry to a pass, the background scheduler and the status it publishes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "session/app_handle.h"
#include "sync/pass.h"

namespace tolvrane {

// The real pass and clock.
const PassDriver& default_pass_driver();

// Runs one pass with its bookkeeping (status, summary, notifications). Never throws; returns at
// once when the engine is unconfigured (status disabled) or another pass is running.
void sync_once(const AppHandle& app);
// The same with an explicit driver (AppHandle::pass_driver is then not consulted).
void sync_once(const AppHandle& app, const PassDriver& driver);
// Starts sync_once on a background thread and returns at once.
void trigger_sync(const AppHandle& app);
void trigger_sync(const AppHandle& app, PassDriver driver);

// The scheduler's sleeps and its stop request. The default sleeper waits on the real clock and
// wakes early when stop() is called; tests give their own sleeper and count the sleeps.
class SchedulerControl {
 public:
  using Sleeper = std::function<void(std::chrono::seconds)>;
  SchedulerControl() = default;
  explicit SchedulerControl(Sleeper sleeper) : sleeper_(std::move(sleeper)) {}
  SchedulerControl(const SchedulerControl&) = delete;
  SchedulerControl& operator=(const SchedulerControl&) = delete;

  // Asks the loop to end: it returns after the pass or sleep in progress.
  void stop();
  bool stop_requested() const;
  void sleep(std::chrono::seconds duration);

 private:
  Sleeper sleeper_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

// The background loop: a pass at once, then at the first 2-second tick after the local-change
// flag was raised, otherwise once 60 seconds of ticks have passed since the last pass. The
// one-argument form never returns; the others return once the control asks them to stop.
void scheduler_loop(const AppHandle& app);
void scheduler_loop(const AppHandle& app, SchedulerControl& control);
void scheduler_loop(const AppHandle& app, const PassDriver& driver, SchedulerControl& control);

// Stores the status and emits "sync:status".
void set_status(const AppHandle& app, SyncStatus status);
SyncStatus status_snapshot(AppState& state);

// The status message of a successful pass ("1 fichier reçu · 2 fichiers envoyés", "à jour").
std::string pass_summary(const SyncReport& report);

}  // namespace tolvrane

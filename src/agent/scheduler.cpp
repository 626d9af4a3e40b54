#include "agent/scheduler.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "own_folders.h"
#include "agent/show_alerts.h"
#include "log.h"
#include "agent/app_events.h"
#include "utf8.h"

namespace tolvrane {

namespace {

using namespace std::chrono_literals;

spdlog::logger& sync_log() { return logging::logger("tolvrane_drive_lib::sync"); }

// Clears the pass-running flag on every way out, so that an unexpected exception can never
// leave the engine believing a pass still runs (which would stop every later pass).
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { release(); }
  void release() {
    if (held_) {
      flag_.exchange(false);
      held_ = false;
    }
  }

 private:
  std::atomic<bool>& flag_;
  bool held_ = true;
};

Result<SyncReport> run_guarded(const PassDriver& driver, const PassContext& ctx) {
  try {
    // A relative folder would be walked from wherever the program was started, and a NUL would
    // cut every path the system sees: the rows left would later read as local deletions.
    const std::string& root = ctx.sync_root.native();
    if (root.find('\0') != std::string::npos) {
      std::string shown = utf8::sanitized(root);
      for (auto at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) shown.replace(at, 1, utf8::kReplacement);
      return AppError::other("Le dossier local contient un caractère nul : " + shown);
    }
    if (!ctx.sync_root.is_absolute()) {
      return AppError::other("Le dossier local doit être un chemin absolu : " + utf8::sanitized(root));
    }
    // A settings.json that names the agent's own folders (edited by hand, or written before
    // set_sync_root refused them): every pass would send them to the drive again.
    if (Status own = files::check_not_own_folder(ctx.sync_root); !own.ok()) return std::move(own).error();
    if (!driver.run) return AppError::other("aucune passe de synchronisation");
    return driver.run(ctx);
  } catch (const std::exception& e) {
    return AppError::other(std::string("erreur inattendue : ") + e.what());
  } catch (...) {
    return AppError::other("erreur inattendue");
  }
}

std::int64_t now_of(const PassDriver& driver) {
  if (driver.now) {
    try {
      return driver.now();
    } catch (...) {
    }
  }
  return unix_now();
}

void run_one_pass(const AppHandle& app, const PassDriver& driver) {
  if (!app.state) return;
  AppState& state = *app.state;

  Settings settings_copy = state.settings.get();
  std::optional<WebDavClient> client = state.client.get();

  if (!client || !settings_copy.sync_root || !settings_copy.sync_zone) {
    const auto snapshot = status_snapshot(state);
    set_status(app, SyncStatus{SyncPhase::Disabled, std::nullopt, snapshot.last_sync});
    return;
  }

  PassContext ctx{std::move(*client),          *settings_copy.sync_root, *settings_copy.sync_zone,
                  settings_copy.device_name,    state.store,             make_app_sync_events(app)};

  bool expected = false;
  if (!state.sync_running.compare_exchange_strong(expected, true)) return;
  RunningFlag running(state.sync_running);

  // The items the last pass left out stay listed while this one runs, and if it fails.
  const SyncStatus before = status_snapshot(state);
  set_status(app, SyncStatus{SyncPhase::Syncing, std::nullopt, before.last_sync, before.left_out});

  Result<SyncReport> outcome = run_guarded(driver, ctx);

  std::vector<Alert> alerts;
  SyncStatus final_status;
  if (outcome.ok()) {
    {
      auto alert_state = state.alert_state.lock();
      alerts = record_successful_pass(*alert_state, outcome->conflicts);
    }
    const std::int64_t now = now_of(driver);
    final_status = SyncStatus{SyncPhase::Idle, pass_summary(*outcome), now, outcome->left_out};
  } else {
    const AppError& error = outcome.error();
    const std::int64_t now = now_of(driver);
    {
      auto alert_state = state.alert_state.lock();
      alerts = record_failed_pass(*alert_state, error, now);
    }
    const std::string text = error_message(error);
    sync_log().warn("passe de synchronisation en échec : {}", text);
    auto now_status = status_snapshot(state);
    final_status = SyncStatus{SyncPhase::Error, text, now_status.last_sync, std::move(now_status.left_out)};
  }

  // The flag goes first: whoever reacts to the final status may start the next pass at once.
  running.release();
  set_status(app, std::move(final_status));

  if (alerts.empty()) return;
  const bool notifications = state.settings.lock()->notifications;
  if (notifications) show_alerts(app.notifier.get(), alerts);
}

void announce_start(const PassDriver& driver) {
  if (!driver.started) return;
  try {
    driver.started();
  } catch (...) {
    // A counting hook must not keep a pass from running.
  }
}

void run_pass_logged(const AppHandle& app, const PassDriver& driver) {
  try {
    run_one_pass(app, driver);
  } catch (const std::exception& e) {
    try {
      sync_log().error("passe de synchronisation interrompue : {}", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      sync_log().error("passe de synchronisation interrompue");
    } catch (...) {
    }
  }
}

void append_part(std::string& out, std::uint64_t count, const char* singular, const char* plural) {
  if (count == 0) return;
  if (!out.empty()) out += " · ";
  out += std::to_string(count);
  out += ' ';
  out += count == 1 ? singular : plural;
}

}  // namespace

std::string pass_summary(const SyncReport& report) {
  std::string out;
  append_part(out, report.received, "fichier reçu", "fichiers reçus");
  append_part(out, report.sent, "fichier envoyé", "fichiers envoyés");
  append_part(out, report.renamed, "fichier renommé", "fichiers renommés");
  append_part(out, report.deleted_local + report.deleted_remote, "suppression", "suppressions");
  append_part(out, report.conflicts.size(), "conflit", "conflits");
  // Never "à jour" while something was left out: the count says so.
  append_part(out, report.left_out.size(), "élément laissé de côté", "éléments laissés de côté");
  return out.empty() ? std::string("à jour") : out;
}

SyncStatus status_snapshot(AppState& state) { return state.status.get(); }

void set_status(const AppHandle& app, SyncStatus status) {
  if (!app.state) return;
  nlohmann::ordered_json payload;
  try {
    payload = to_json(status);
  } catch (...) {
    payload = nullptr;
  }
  app.state->status.set(std::move(status));
  if (!payload.is_null()) emit_app_event(app, "sync:status", payload);
}

void sync_once(const AppHandle& app, const PassDriver& driver) {
  announce_start(driver);
  run_pass_logged(app, driver);
}

void trigger_sync(const AppHandle& app, PassDriver driver) {
  announce_start(driver);
  try {
    std::thread([app, driver = std::move(driver)] { run_pass_logged(app, driver); }).detach();
  } catch (const std::exception& e) {
    try {
      sync_log().warn("lancement d'une passe de synchronisation : {}", e.what());
    } catch (...) {
    }
  }
}

void SchedulerControl::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool SchedulerControl::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void SchedulerControl::sleep(std::chrono::seconds duration) {
  if (sleeper_) {
    sleeper_(duration);
    return;
  }
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return stop_; });
}

void scheduler_loop(const AppHandle& app, const PassDriver& driver, SchedulerControl& control) {
  if (!app.state) return;
  // Counts sleeps, not wall-clock time: the passes' own duration is not counted.
  std::chrono::seconds elapsed{0};
  while (!control.stop_requested()) {
    const bool changed = app.state->local_changed.exchange(false);
    if (changed || elapsed >= 60s || elapsed == 0s) {
      sync_once(app, driver);
      elapsed = 0s;
    }
    if (control.stop_requested()) break;
    try {
      control.sleep(2s);
    } catch (...) {
      // The loop must outlive a failing timer: fall back to a plain sleep.
      std::this_thread::sleep_for(2s);
    }
    elapsed += 2s;
  }
}

}  // namespace tolvrane

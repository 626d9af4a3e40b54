/*
 * Builds a ready-to-run application for the agent tests, so a pass can be scripted and everything
 * it publishes inspected. make_state opens a state store in a temporary folder and gives it
 * settings and a WebDAV session that point at a local port. FakeApp puts that state in an
 * AppHandle together with a recording event sink and a recording notifier. report and status_json
 * build the expected values that tests compare against. Gate lets a test hold a pass on another
 * thread at a known point and release it later.
 */
#pragma once
// A configured application state with the recording doubles for the page's event channel and
// the notification service, and helpers for scripted passes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "session/app_handle.h"
#include "doubles.h"
#include "error.h"
#include "paths.h"
#include "agent/scheduler.h"

namespace tolvrane::test {

// Opening the store or the session can fail; either failure is reported to the running test and
// then aborts the process, since every later step needs both. The configured addresses use a local
// port where nothing is expected to answer.
inline std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) {
  auto store = StateStore::open_store(dir / "state.db");
  if (!store.ok()) {
    ADD_FAILURE() << "open_store: " << store.error().message();
    std::abort();
  }
  Settings settings;
  settings.webdav_url = "http://127.0.0.1:9/dav";
  settings.app_url = "http://127.0.0.1:9";
  settings.username = "marie@exemple.fr";
  // The local folder lies inside the test's own temporary folder, so each fixture syncs into a
  // separate place.
  settings.sync_root = dir / "local";
  settings.sync_zone = "/Equipe";
  settings.device_name = "poste-test";
  settings.notifications = true;
  auto state = std::make_shared<AppState>(std::move(settings), std::move(store).value());
  auto client = WebDavClient::open_session("http://127.0.0.1:9/dav", "marie@exemple.fr", "jeton-secret");
  if (!client.ok()) {
    ADD_FAILURE() << "open_session: " << client.error().message();
    std::abort();
  }
  state->client.set(std::move(client).value());
  return state;
}

// A configured application with recording fakes.
struct FakeApp {
  TempDir dir{"tolvrane-scheduler"};
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  AppHandle app;

  // dir is declared before app, so its path exists by the time this body builds the state from it.
  FakeApp() {
    app.state = make_state(dir.path());
    app.events = sink;
    app.notifier = notifier;
  }
  AppState& state() { return *app.state; }
};

// A report built by field name: report({.sent = 2}).
struct Counts {
  std::uint64_t received = 0, sent = 0, renamed = 0, deleted_local = 0, deleted_remote = 0;
  std::vector<std::string> conflicts = {};
  std::vector<LeftOutItem> left_out = {};
};
inline SyncReport report(const Counts& c) {
  SyncReport r;
  r.conflicts = c.conflicts;
  r.received = c.received;
  r.sent = c.sent;
  r.renamed = c.renamed;
  r.deleted_local = c.deleted_local;
  r.deleted_remote = c.deleted_remote;
  r.left_out = c.left_out;
  return r;
}

// Matches the sync:status payload key by key and in order, so whole payloads can be compared: a
// missing message or lastSync becomes null, and leftOut is an array even when it is empty.
inline nlohmann::ordered_json status_json(const char* phase, std::optional<std::string> message,
                                          std::optional<std::int64_t> last_sync,
                                          const std::vector<LeftOutItem>& left_out = {}) {
  nlohmann::ordered_json j;
  j["phase"] = phase;
  j["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  j["lastSync"] = last_sync ? nlohmann::ordered_json(*last_sync) : nlohmann::ordered_json(nullptr);
  j["leftOut"] = nlohmann::ordered_json::array();
  for (const auto& item : left_out) {
    j["leftOut"].push_back({{"path", item.path}, {"name", item.name}, {"reason", item.reason}});
  }
  return j;
}

// Blocks a pass until released, and tells when it has started.
class Gate {
 public:
  // Called from inside the pass: records the arrival, wakes wait_arrived, then blocks until open()
  // runs. The flags are never reset, so a Gate serves one round, and after open() any further
  // arrive returns at once.
  void arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Returns once arrive has run at least once, even if that happened before this call.
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

}  // namespace tolvrane::test

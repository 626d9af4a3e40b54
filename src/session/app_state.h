#pragma once
// The one application state of a run, shared by the commands, the sync engine and the watcher.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alerts/alerts.h"
#include "guarded.h"
#include "config/settings.h"
#include "error.h"
#include "state/store.h"
#include "sync/events.h"
#include "webdav/client.h"

namespace tolvrane {

class Watcher;  // sync/watcher.h; dropping it stops the watching

struct AppState {
  AppState(Settings initial_settings, StateStore initial_store)
      : settings(std::move(initial_settings)), store(std::move(initial_store)) {}

  Guarded<Settings> settings;
  Guarded<std::optional<WebDavClient>> client;
  StateStore store;
  Guarded<SyncStatus> status;
  Guarded<std::shared_ptr<Watcher>> watcher;  // empty = not watching
  Guarded<AlertState> alert_state;
  std::atomic<bool> sync_running{false};
  std::atomic<bool> local_changed{false};
};

// A copy of the drive session, or not_connected.
Result<WebDavClient> session(AppState& state);
// A copy of the settings.
Settings settings(AppState& state);

struct SessionInfo {
  bool connected = false;
  std::optional<std::string> username;
  std::optional<std::string> org;
  std::string webdav_url;
  std::string app_url;
  std::string device_name;
  std::optional<std::string> sync_root;
  std::optional<std::string> sync_zone;
  bool notifications = true;
};

SessionInfo session_info(AppState& state);
nlohmann::ordered_json to_json(const SessionInfo& info);

}  // namespace tolvrane

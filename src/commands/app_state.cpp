/*
 * Reads the shared AppState for the commands: the drive client, a copy of the settings, and a
 * SessionInfo built from both, along with its JSON form for the page.
 */
#include "commands/app_state.h"

namespace tolvrane {

using nlohmann::ordered_json;

Result<WebDavClient> session(AppState& state) {
  auto client = state.client.lock();
  // With no client installed the caller gets not_connected; otherwise a copy of the client, made
  // while the lock is held.
  if (!client->has_value()) return AppError::not_connected();
  return **client;
}

// Returns Settings by value, so callers keep no lock while they use it.
Settings settings(AppState& state) { return state.settings.get(); }

SessionInfo session_info(AppState& state) {
  // Two separate critical sections: the settings lock is never held while the client lock is taken.
  Settings copy = settings(state);
  SessionInfo info;
  {
    auto client = state.client.lock();
    // Only whether a client exists is read; the lock is released at once.
    info.connected = client->has_value();
  }
  info.username = std::move(copy.username);
  info.org = std::move(copy.org);
  info.webdavUrl = std::move(copy.webdavUrl);
  info.appUrl = std::move(copy.appUrl);
  info.deviceName = std::move(copy.deviceName);
  if (copy.syncRoot) info.syncRoot = copy.syncRoot->string();
  info.syncZone = std::move(copy.syncZone);
  info.notifications = copy.notifications;
  return info;
}

// Keys keep this order in the output, and each absent optional (username, org, syncRoot, syncZone)
// is written as null rather than left out.
ordered_json to_json(const SessionInfo& info) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  out["connected"] = info.connected;
  out["username"] = optional(info.username);
  out["org"] = optional(info.org);
  out["webdavUrl"] = info.webdavUrl;
  out["appUrl"] = info.appUrl;
  out["deviceName"] = info.deviceName;
  out["syncRoot"] = optional(info.syncRoot);
  out["syncZone"] = optional(info.syncZone);
  out["notifications"] = info.notifications;
  return out;
}

}  // namespace tolvrane

/*
 * Reads the shared application state under its locks: a copy of the drive client or not_connected,
 * a copy of the settings, and a session summary built from both, which to_json turns into an
 * object with camelCase keys.
 */
#include "session/app_state.h"

namespace tolvrane {

using nlohmann::ordered_json;

Result<WebDavClient> session(AppState& state) {
  auto client = state.client.lock();
  // The client lock is held only while the stored client is copied out; an empty slot means no
  // session.
  if (!client->has_value()) return AppError::not_connected();
  return **client;
}

Settings settings(AppState& state) { return state.settings.get(); }

SessionInfo session_info(AppState& state) {
  // Two separate critical sections: the settings lock is never held while the client lock is taken.
  Settings copy = settings(state);
  SessionInfo info;
  {
    auto client = state.client.lock();
    info.connected = client->has_value();
  }
  info.username = std::move(copy.username);
  info.org = std::move(copy.org);
  info.webdav_url = std::move(copy.webdav_url);
  info.app_url = std::move(copy.app_url);
  info.device_name = std::move(copy.device_name);
  // An unset sync root stays absent and reads as null in the JSON.
  if (copy.sync_root) info.sync_root = copy.sync_root->string();
  info.sync_zone = std::move(copy.sync_zone);
  info.notifications = copy.notifications;
  return info;
}

ordered_json to_json(const SessionInfo& info) {
  // Absent values become JSON null rather than a missing key, so every key is always present.
  auto optional = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  out["connected"] = info.connected;
  out["username"] = optional(info.username);
  out["org"] = optional(info.org);
  out["webdavUrl"] = info.webdav_url;
  out["appUrl"] = info.app_url;
  out["deviceName"] = info.device_name;
  out["syncRoot"] = optional(info.sync_root);
  out["syncZone"] = optional(info.sync_zone);
  out["notifications"] = info.notifications;
  return out;
}

}  // namespace tolvrane

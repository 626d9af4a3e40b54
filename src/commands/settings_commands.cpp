#include "commands/settings_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent/scheduler.h"
#include "agent/start_watcher.h"
#include "auth/credentials.h"
#include "auth/pairing.h"
#include "own_folders.h"
#include "sync/local_folder.h"
#include "sync/reserved_names.h"
#include "utf8.h"
#include "webdav/http_client.h"

namespace tolvrane {

namespace {

// The pieces that make a local folder path: "/" separates, empty and "." pieces drop out.
std::vector<std::string_view> folder_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
  }
  return pieces;
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

AppState& state_of(const AppHandle& app) { return *app.state; }

constexpr const char* kClearTextOnlyHere =
    "une adresse http:// n'est acceptée que vers cet ordinateur (localhost, 127.0.0.1, ::1) ; ailleurs le jeton "
    "passerait en clair sur le réseau. Utilisez une adresse https://.";

// A folder that is there but without the engine's marker. A folder not there at all keeps its
// rows: the passes wait for it to come back.
bool lost_its_marker(std::string_view folder) {
  auto root = open_local_folder(std::filesystem::path(std::string(folder)));
  if (!root.ok()) return false;
  auto marker = (*root)->look(kRootMarkerName);
  return marker.ok() && !marker->has_value();
}

// A zone as the zone list gives it: "/" and the name of one top-level folder of the drive. "~",
// a relative text or a path of several pieces would point the passes somewhere else on the
// drive, outside every zone. Deliberately stricter than the pass's own check (check_zone in
// sync/plan_pass.cpp takes any absolute folder path): a page can only ask for what the zone list
// offers, while the pass reads whatever settings.json holds and only needs its keys to meet.
Status check_zone_path(std::string_view path) {
  const std::string_view name = path.empty() ? path : path.substr(1);
  bool plain = !path.empty() && path.front() == '/' && !name.empty() && name != "." && name != ".." &&
               name.find('/') == std::string_view::npos;
  for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7F;
  if (plain) return {};
  return AppError::other(fmt::format("Zone invalide : « {} » (une zone s'écrit « / » suivi de son nom, comme « /Mon Drive »).",
                                     utf8::sanitized(path)));
}

}  // namespace

bool same_folder(std::string_view a, std::string_view b) {
  const bool a_rooted = !a.empty() && a.front() == '/';
  const bool b_rooted = !b.empty() && b.front() == '/';
  return a_rooted == b_rooted && folder_pieces(a) == folder_pieces(b);
}

Result<SessionInfo> set_sync_root(const AppHandle& app, std::string_view path) {
  // Checked before anything changes: a relative folder would depend on the working folder, and a
  // NUL would cut the path short in every system call.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return AppError::other(fmt::format("Chemin de dossier invalide : {} (un chemin absolu est attendu)",
                                       utf8::sanitized(path)));
  }
  TOLVRANE_TRY(files::check_not_own_folder(std::string(path)));
  AppState& state = state_of(app);
  {
    auto guard = state.settings.lock();
    const bool same = guard->sync_root && same_folder(guard->sync_root->native(), path);
    // Rows of another folder would make the first pass on this one delete their files on the
    // drive. The same folder chosen again without its marker (the passes paused for it) is taken
    // as the user says: the rows go too, and the next pass writes the marker and merges both
    // sides, which deletes nothing.
    if (!same || lost_its_marker(path)) TOLVRANE_TRY(state.store.clear_store());
    guard->sync_root = std::filesystem::path(std::string(path));
    TOLVRANE_TRY(save_settings(*guard));
  }
  SessionInfo info = session_info(state);
  restart_watcher(app.state);
  trigger_sync(app);
  return info;
}

Result<SessionInfo> set_sync_zone(const AppHandle& app, std::string_view path) {
  TOLVRANE_TRY(check_zone_path(path));
  AppState& state = state_of(app);
  {
    auto guard = state.settings.lock();
    if (!(guard->sync_zone && *guard->sync_zone == path)) TOLVRANE_TRY(state.store.clear_store());
    guard->sync_zone = std::string(path);
    TOLVRANE_TRY(save_settings(*guard));
  }
  SessionInfo info = session_info(state);
  trigger_sync(app);
  return info;
}

Status set_zone_writable(const AppHandle& app, std::string_view path, std::optional<bool> writable) {
  TOLVRANE_TRY(check_zone_path(path));
  AppState& state = state_of(app);
  auto guard = state.settings.lock();
  std::erase(guard->forced_writable, path);
  std::erase(guard->forced_readonly, path);
  if (writable) (*writable ? guard->forced_writable : guard->forced_readonly).emplace_back(path);
  return save_settings(*guard);
}

Result<SessionInfo> set_notifications(const AppHandle& app, bool enabled) {
  AppState& state = state_of(app);
  {
    auto guard = state.settings.lock();
    guard->notifications = enabled;
    TOLVRANE_TRY(save_settings(*guard));
  }
  return session_info(state);
}

Result<SessionInfo> set_hosts(const AppHandle& app, std::string_view webdav_url, std::string_view app_url) {
  AppState& state = state_of(app);
  std::string address = without_trailing_slashes(webdav_url);
  std::string application = without_trailing_slashes(app_url);
  // Both addresses are checked before anything changes: a refused one leaves the settings as
  // they were.
  if (!is_web_address(address)) {
    return AppError::other("Adresse WebDAV invalide : seules les adresses http:// et https:// sont acceptées.");
  }
  if (!is_web_address(application)) return AppError::other(kBadAppAddressText);
  // Plain http carries the token, and the pairing page hands it over, as they are.
  if (leaves_machine_in_clear(address)) {
    return AppError::other(std::string("Adresse WebDAV invalide : ") + kClearTextOnlyHere);
  }
  if (leaves_machine_in_clear(application)) {
    return AppError::other(std::string("Adresse de l'application invalide : ") + kClearTextOnlyHere);
  }
  std::optional<std::string> username;
  {
    auto guard = state.settings.lock();
    const bool changed = address != guard->webdav_url;
    guard->webdav_url = std::move(address);
    guard->app_url = std::move(application);
    TOLVRANE_TRY(save_settings(*guard));
    // Rows of another server would make the first pass delete the local copies of their files.
    if (changed) TOLVRANE_TRY(state.store.clear_store());
    username = guard->username;
  }
  if (username) {
    if (!app.credentials) return AppError::keychain("aucun magasin d'identifiants");
    auto token = read_token(*app.credentials, *username);
    if (!token.ok()) return std::move(token).error();
    if (token->has_value()) {
      const Settings copy = settings(state);
      auto client = WebDavClient::open_session(copy.webdav_url, *username, **token);
      if (!client.ok()) return std::move(client).error();
      state.client.set(std::move(client).value());
    }  // no stored token: the current session, if any, keeps its address
  }
  SessionInfo info = session_info(state);
  trigger_sync(app);
  return info;
}

namespace {

CommandAnswer reply_session(const Result<SessionInfo>& info) {
  if (!info.ok()) return CommandAnswer::failure(info.error());
  return CommandAnswer::resolve(to_json(*info));
}

}  // namespace

CommandAnswer set_sync_root_command(const AppHandle& app, const CommandArgs& args) {
  command_state(app, "set_sync_root");
  return reply_session(set_sync_root(app, args.string("path")));
}

CommandAnswer set_sync_zone_command(const AppHandle& app, const CommandArgs& args) {
  command_state(app, "set_sync_zone");
  return reply_session(set_sync_zone(app, args.string("path")));
}

CommandAnswer set_zone_writable_command(const AppHandle& app, const CommandArgs& args) {
  command_state(app, "set_zone_writable");
  const std::string path = args.string("path");
  const std::optional<bool> writable = args.optional_boolean("writable");
  Status done = set_zone_writable(app, path, writable);
  if (!done.ok()) return CommandAnswer::failure(done.error());
  return CommandAnswer::resolve(nullptr);
}

CommandAnswer set_notifications_command(const AppHandle& app, const CommandArgs& args) {
  command_state(app, "set_notifications");
  return reply_session(set_notifications(app, args.boolean("enabled")));
}



CommandAnswer set_hosts_command(const AppHandle& app, const CommandArgs& args) {
  command_state(app, "set_hosts");
  const std::string webdav_url = args.string("webdavUrl");
  const std::string app_url = args.string("appUrl");
  return reply_session(set_hosts(app, webdav_url, app_url));
}

}  // namespace tolvrane

#pragma once
// The settings page's five setters. Each changes the settings in memory under their lock and
// writes settings.json while still holding it; a refused write answers the error and keeps the
// new value in memory (nothing is rolled back). Then come the consequences: emptying the state
// database when its rows no longer describe the configuration, the watcher, the drive session,
// a pass. They run on the main thread and send nothing to the drive.

#include <optional>
#include <string>
#include <string_view>

#include "session/app_handle.h"
#include "commands/dispatch.h"
#include "error.h"

namespace tolvrane {

// Whether two local folder paths name the same folder by their components: only "/" separates
// ("\" is an ordinary character), repeated and trailing "/" and "." pieces do not count, ".."
// counts, every other piece must match byte for byte.
bool same_folder(std::string_view a, std::string_view b);

// Each setter refuses, before anything changes: set_sync_root a relative folder and the agent's
// own folders (files::check_not_own_folder), set_sync_zone and set_zone_writable a zone not of
// the zone list's form ("/" and one name), set_hosts an address that is not http(s), or plain
// http to another computer than this one.
Result<SessionInfo> set_sync_root(const AppHandle& app, std::string_view path);
Result<SessionInfo> set_sync_zone(const AppHandle& app, std::string_view path);
Status set_zone_writable(const AppHandle& app, std::string_view path, std::optional<bool> writable);
Result<SessionInfo> set_notifications(const AppHandle& app, bool enabled);
Result<SessionInfo> set_hosts(const AppHandle& app, std::string_view webdav_url, std::string_view app_url);

// The page's commands (main-thread commands of the dispatch table).
CommandAnswer set_sync_root_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer set_sync_zone_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer set_zone_writable_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer set_notifications_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer set_hosts_command(const AppHandle& app, const CommandArgs& args);

}  // namespace tolvrane

#pragma once
// The drive browser's two listings: the zones (the drive's top-level folders, with the account's
// write right as the server announces it and as the user's overrides change it) and the content
// of one folder in the order the page shows it. Both only read; they run on a worker thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/app_state.h"
#include "commands/dispatch.h"
#include "error.h"
#include "webdav/remote_entry.h"

namespace tolvrane {

struct Zone {
  std::string path;
  std::string name;
  bool writable = false;
  bool server_writable = true;
  bool forced = false;
  std::optional<std::string> allow;  // the Allow header as received, none without one

  bool operator==(const Zone&) const = default;
};

// {"path","name","writable","serverWritable","forced","allow"} in that order.
nlohmann::ordered_json to_json(const Zone& zone);

// Whether an Allow text lists PUT: one of its comma-separated pieces, blanks and tabs around it
// removed, is "PUT" in any letter case.
bool allow_lists_put(std::string_view allow);

// The zones in the server's order: one PROPFIND of "/", then one OPTIONS per folder, one after
// the other. A failed OPTIONS never fails the list (the zone counts as writable by the server).
Result<std::vector<Zone>> list_zones(AppState& state);

// One folder's entries: its own entry left out, each named by the last piece of its path (the
// name its download writes, whatever display name the server gives), duplicate paths removed
// (the latest dated one kept, one Warn record with the count), folders first, then by
// lower-cased name.
Result<std::vector<RemoteEntry>> list_dir(AppState& state, std::string_view path);

// The listing order and duplicate removal of list_dir on entries already fetched; `path` names
// the folder in the Warn record.
std::vector<RemoteEntry> browser_order(std::vector<RemoteEntry> entries, std::string_view path);

// The JSON text of a listing: the array of the entries' JSON objects, exactly as the program's
// JSON writer writes them.
std::string listing_json(const std::vector<RemoteEntry>& entries);

// The page's commands (task commands of the dispatch table).
CommandAnswer list_zones_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer list_dir_command(const AppHandle& app, const CommandArgs& args);

}  // namespace tolvrane

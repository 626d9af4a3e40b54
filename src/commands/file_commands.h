#pragma once
// The drive browser's actions on single entries: open, download, upload, rename, delete, new
// folder. They run on a worker thread, touch neither the state database nor the sync events, and
// start no pass: what they change reaches the engine through its next pass and the watcher.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/app_handle.h"
#include "commands/dispatch.h"
#include "error.h"

namespace tolvrane {

// Whether a piece of a remote path can be used as one local file name as it is outside the sync
// folder (the Downloads folder, the preview folder): not empty, not "." or "..", and free of "/",
// "\", ":" and control characters (NUL included).
bool is_plain_local_name(std::string_view piece);

// The local file name of a remote path outside the sync folder: its last piece, or "fichier"
// when that piece is not a plain local name.
std::string local_name_for(std::string_view remote_path);

// The local file name of a remote path written into the sync folder: its last piece when a pass
// would sync a file of that name under its own key (is_syncable_name), else "fichier".
std::string synced_name_for(std::string_view remote_path);

// "rapport.pdf", 2 -> "rapport (2).pdf"; the counter goes before the last extension.
std::string numbered_name(const std::string& name, unsigned counter);

// Opens the synchronised local copy when the file lies in the synced zone and a regular file is
// at the place where a pass keeps it (synced_rel_for; looked at through the folder's door,
// never through a link): nothing is sent, and the desktop is given the path inside the sync
// folder. Else fetches a preview copy into the cache folder's "apercu" and opens it. Answers the
// local path that was opened.
Result<std::filesystem::path> open_file(const AppHandle& app, AppState& state, std::string_view path);

// Fetches a file into the local sync folder (or, without one, the Downloads folder) under its
// local name (synced_name_for there, local_name_for in the Downloads folder), or the first free
// "name (2).ext", ... when that is taken; never replaces a file. The body goes to a temporary
// sibling renamed into place once it has fully arrived; in the sync folder every step goes
// through the folder's door (LocalFolder).
Result<std::filesystem::path> download_file(const AppHandle& app, AppState& state, std::string_view path);

// Where an entry of the synced zone lies on this computer (synced_rel_for), when a regular file
// or a folder is there itself, reached without a link at any piece (what a link leads to is not a
// synchronised copy). None outside the synced zone, for the zone's own folder, for what no pass
// syncs, and when nothing is there: the details drawer asks it when it opens, so that it never
// calls "synchronised" a file that is not on this computer. Sends nothing.
struct LocalCopy {
  std::filesystem::path path;
  bool is_dir = false;
};
std::optional<LocalCopy> local_copy(AppState& state, std::string_view path);

// Whether choosing another zone would send something of the local folder `root` into it: it
// holds a file or a folder that a pass handles (names of the ignore rule, links and special
// files do not count). A folder that is not there holds nothing; one that cannot be read counts
// as holding files, so that the user is asked rather than not.
bool folder_holds_files(const std::filesystem::path& root);

// PUT of a local file into a remote folder under the file's own name; answers the remote path.
Result<std::string> upload_file(AppState& state, std::string_view folder, std::string_view local_path);

// MOVE without overwriting; DELETE; MKCOL. Each refuses "", "/" and paths with a "." or ".."
// piece before sending anything.
Status rename_entry(AppState& state, std::string_view from, std::string_view to);
Status delete_entry(AppState& state, std::string_view path);
Status create_folder(AppState& state, std::string_view path);

// The page's commands (task commands of the dispatch table).
CommandAnswer open_file_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer download_file_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer upload_file_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer rename_entry_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer delete_entry_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer create_folder_command(const AppHandle& app, const CommandArgs& args);
// {"path", "isDir"} of local_copy, or null.
CommandAnswer local_copy_command(const AppHandle& app, const CommandArgs& args);

}  // namespace tolvrane

#pragma once
// Files and folders as the program writes them: replacing a file atomically, making data and
// renames durable, renaming without replacing, the system's texts for errno values, and the
// application's own folders.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tolvrane {

// The application's identifier: the name of its folders (and of its desktop entries).
inline constexpr std::string_view kAppIdentifier = "com.tolvrane.drive";
// The program's name (GLib's program name), under which the web view keeps its own data and caches.
inline constexpr std::string_view kProgramName = "tolvrane-drive";

namespace files {

// The system's text for an errno value ("No such file or directory").
std::string system_message(int error);

// The agent's own folders and files (settings, state database, logs, cache) are the user's alone,
// whatever the umask.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Replaces `path` with a file holding `content`: written to a new file in the same folder,
// flushed to disk, renamed over the old one, then the rename made durable; a crash leaves the old
// or the new content, never a truncated file. A symbolic link is replaced at its target. The new
// file gets `mode` exactly when one is given, else the permissions of the one it replaces. Fails
// with Other "écriture de <path> : ...", the temporary file removed.
Status atomic_replace(const std::filesystem::path& path, std::string_view content,
                      std::optional<mode_t> mode = std::nullopt);

// Creates `folder` with every missing ancestor, each new one with mode 0700 exactly; folders that
// exist are left as they are. Fails with Other "création de <folder> : ...".
Status make_private_folder(const std::filesystem::path& folder);
// Clears the group and other permissions of an existing file or folder (a link is left as it is);
// nothing when there is none. Fails with Other "droits de <path> : ...".
Status narrow_to_owner(const std::filesystem::path& path);
// Start-up: the agent's own folders (own_folders.h: configuration, cache, state, the web view's
// data and cache) are created when missing, and each of them with every file and folder inside is
// narrowed to its owner; links are neither followed nor changed. Goes on past a failure and
// returns the first one.
Status make_own_folders_private();

// Flushes a written file's data to disk. Fails with Other "écriture de <path> : ...".
Status sync_file(const std::filesystem::path& path);
// Makes the entries of a folder (a rename, a new file) durable. Fails with Other
// "écriture de <folder> : ...".
Status sync_folder(const std::filesystem::path& folder);

// Writes all of `bytes` to `fd`, again after a short write or EINTR. False with errno set on
// failure; a write that takes nothing (answers 0) is an I/O error (EIO), not a reason to try again.
bool write_all(int fd, std::string_view bytes);

// Removes the file at `path` when there is one; a failure is not reported (a temporary file
// given up, whose removal is only tidiness).
void remove_quietly(const std::filesystem::path& path);

// An open descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the folder `rel` (relative, made of plain pieces) below `root`, one piece at a time,
// each relative to the one before and never through a link (O_NOFOLLOW): a link on the way fails
// with ELOOP, a file with ENOTDIR. The root itself is opened as given. With `create`, missing
// pieces are made on the way (mode 0777 less the umask). Fails with Other "création de <path> :
// ..." / "ouverture de <path> : ...", the cause kept.
Result<UniqueFd> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& rel,
                                   bool create);

// A new file in the folder open as `dir_fd`, named `prefix`, 16 random hex digits, `suffix`,
// created exclusively and without following a link (O_CREAT | O_EXCL | O_NOFOLLOW) with `mode`
// less the umask: a name taken by anything is never opened, another random name is drawn.
// `folder` is the folder's path, for errors: "écriture de <folder>/<temporary name> : ...".
struct NewFile {
  std::string name;
  UniqueFd fd;
};
Result<NewFile> create_temporary_in(int dir_fd, const std::filesystem::path& folder, std::string_view prefix,
                                    std::string_view suffix, mode_t mode = 0666);

// Renames `from` to `to` only when `to` does not exist (renameat2 RENAME_NOREPLACE, or link +
// unlink where the file system lacks it, else a rename over a placeholder made by an exclusive
// create, where hard links are missing too). Fails with AlreadyExists when `to` exists.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, each name relative to its folder's descriptor (AT_FDCWD for a path).
Status rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// $XDG_CONFIG_HOME/com.tolvrane.drive, else ~/.config/... (the home from HOME, then the
// password database); a relative XDG variable is ignored. Creates nothing.
Result<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME/com.tolvrane.drive, else ~/.cache/... (the home as for config_dir).
Result<std::filesystem::path> cache_dir();
// $XDG_STATE_HOME/com.tolvrane.drive/logs, else ~/.local/state/com.tolvrane.drive/logs (HOME).
Result<std::filesystem::path> log_dir();
// The web view's own folders, where WebKit keeps the page's storage and its caches:
// $XDG_DATA_HOME/tolvrane-drive and $XDG_CACHE_HOME/tolvrane-drive, else ~/.local/share/... and
// ~/.cache/... (the home as for config_dir). Creates nothing.
Result<std::filesystem::path> webview_data_dir();
Result<std::filesystem::path> webview_cache_dir();

}  // namespace files
}  // namespace tolvrane

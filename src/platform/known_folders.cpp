#include "platform/known_folders.h"

#include <glib.h>

#include "files.h"

namespace tolvrane::platform {

namespace {

// GLib answers relative or empty texts when HOME and the XDG variables are unusable; such a
// folder would depend on the working folder.
Result<std::filesystem::path> absolute_or_error(const char* folder, const char* what) {
  if (folder == nullptr || folder[0] != '/') {
    return AppError::other(std::string(what) + " : le dossier personnel est inconnu");
  }
  return std::filesystem::path(folder);
}

}  // namespace

Result<std::filesystem::path> XdgKnownFolders::cache_dir() { return files::cache_dir(); }

Result<std::filesystem::path> XdgKnownFolders::downloads_dir() {
  if (const char* user_dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    // The user-dirs file names the home folder itself when the folder is not configured.
    const char* home = g_get_home_dir();
    if (user_dir[0] == '/' && (home == nullptr || std::filesystem::path(user_dir) != std::filesystem::path(home))) {
      return std::filesystem::path(user_dir);
    }
  }
  auto home = absolute_or_error(g_get_home_dir(), "Downloads");
  if (!home.ok()) return std::move(home).error();
  return *home / "Downloads";
}

}  // namespace tolvrane::platform

/*
 * Lists the agent's own folders from the path functions in files.h and checks a chosen sync folder
 * against them. Both sides are resolved with real_path, then compared piece by piece with lies_in
 * in both directions, so an equal, containing or contained folder is refused, each with its own
 * message.
 */
#include "own_folders.h"

#include <string>
#include <system_error>

#include "files.h"
#include "utf8.h"

namespace tolvrane::files {

namespace {

namespace fs = std::filesystem;

// A path as the system resolves it: links followed as far as the path exists, the rest taken as
// written, "." and ".." pieces and a trailing "/" gone.
fs::path real_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  // When resolving fails, the path is kept as written, so the check still runs on its lexical
  // form.
  if (ec) out = path;
  out = out.lexically_normal();
  // Drops the empty last piece a trailing slash leaves, so "/a/b/" becomes "/a/b"; "/" has no
  // relative path and is kept.
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// Whether `inner` is `outer` or lies below it, piece by piece.
bool lies_in(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  // Pieces are compared whole, so "/a/b/c" lies in "/a/b" but "/a/bc" does not.
  return true;
}

}  // namespace

std::vector<fs::path> own_folders() {
  std::vector<fs::path> folders;
  if (auto dir = config_dir()) folders.push_back(*dir);
  if (auto dir = cache_dir()) folders.push_back(*dir);
  // The parent of the logs folder is listed, so the whole state folder counts as the agent's.
  if (auto dir = log_dir()) folders.push_back(dir->parent_path());
  if (auto dir = webview_data_dir()) folders.push_back(*dir);
  if (auto dir = webview_cache_dir()) folders.push_back(*dir);
  return folders;
}

Status check_not_own_folder(const fs::path& folder) {
  const fs::path real = real_path(folder);
  const std::string shown = "Dossier local refusé : « " + utf8::sanitized(folder.native()) + " » ";
  const std::string choose = " ; choisissez un dossier réservé à la synchronisation.";
  if (real == real.root_path()) return AppError::other(shown + "est la racine du système" + choose);
  for (const fs::path& own : own_folders()) {
    const fs::path own_real = real_path(own);
    const std::string named = " (" + utf8::sanitized(own.native()) + ")";
    if (real == own_real) return AppError::other(shown + "est un dossier de Tolvrane Drive lui-même" + named + choose);
    if (lies_in(own_real, real)) {
      return AppError::other(shown + "contient les fichiers de Tolvrane Drive lui-même" + named + choose);
    }
    if (lies_in(real, own_real)) {
      return AppError::other(shown + "se trouve dans les fichiers de Tolvrane Drive lui-même" + named + choose);
    }
  }
  return {};
}

}  // namespace tolvrane::files

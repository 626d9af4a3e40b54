#pragma once
// The folders that hold the agent's own files, which the sync folder must keep clear of.

#include <filesystem>
#include <vector>

#include "error.h"

namespace tolvrane::files {

// Every folder that holds the agent's own files: configuration (settings.json, state.db, the
// instance lock), cache, state (the logs) and the web view's own data and cache. Those that
// cannot be named (no home folder) are left out. Creates nothing.
std::vector<std::filesystem::path> own_folders();

// The sync folder is never "/" and never is, holds or lies inside one of own_folders(): a pass
// would send the agent's settings, database, journals and logs to the drive, and every later
// pass would send them again. Compared as real paths (links followed as far as the folders
// exist). Fails with Other "Dossier local refusé : ...". Creates nothing.
Status check_not_own_folder(const std::filesystem::path& folder);

}  // namespace tolvrane::files

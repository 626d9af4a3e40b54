/*
 * Opens the local sync folder with the launcher, working on a copy of the settings. It fails
 * before launching when no folder is set or no opener exists, and puts the launcher's own reason
 * inside its error.
 */
#include "commands/reveal.h"

#include "session/ports.h"

namespace tolvrane {

Status reveal_sync_root(const AppHandle& app, AppState& state) {
  Settings copy = settings(state);
  if (!copy.sync_root) return AppError::other("Aucun dossier local choisi.");
  if (!app.opener) return AppError::other("ouverture du dossier : aucun lanceur disponible");
  Status opened = app.opener->open_path(*copy.sync_root);
  if (!opened.ok()) return AppError::other("ouverture du dossier : " + opened.error().message());
  return {};
}

}  // namespace tolvrane

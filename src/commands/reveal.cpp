#include "commands/reveal.h"

#include "commands/opener.h"

namespace tolvrane {

Status reveal_sync_root(const AppHandle& app, AppState& state) {
  Settings copy = settings(state);
  if (!copy.syncRoot) return AppError::other("Aucun dossier local choisi.");
  if (!app.opener) return AppError::other("ouverture du dossier : aucun lanceur disponible");
  Status opened = app.opener->open_path(*copy.syncRoot);
  if (!opened.ok()) return AppError::other("ouverture du dossier : " + opened.error().message());
  return {};
}

}  // namespace tolvrane

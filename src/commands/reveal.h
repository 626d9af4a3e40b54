#pragma once
// The folder action shared by the page's reveal_sync_root command and the tray's folder item.

#include "session/app_handle.h"
#include "error.h"

namespace tolvrane {

// Opens the local sync folder in the file manager. Fails with "Aucun dossier local choisi."
// when none is set and with "ouverture du dossier : {}" when the launcher refuses.
Status reveal_sync_root(const AppHandle& app, AppState& state);

}  // namespace tolvrane

#pragma once
// Starting and restarting the local folder watcher of the application state.

#include "session/app_state.h"

namespace tolvrane {

// (Re)creates the watcher of the current local folder in the state's slot; on any failure the
// slot is left empty and one Warn record says so (passes then rely on the periodic fall-back).
void start_watcher(AppState& state);

}  // namespace tolvrane

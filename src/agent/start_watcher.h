#pragma once
// Starting and restarting the local folder watcher of the application state.

#include <memory>

#include "session/app_state.h"

namespace tolvrane {

// (Re)creates the watcher of the current local folder in the state's slot; on any failure the
// slot is left empty and one Warn record says so (passes then rely on the periodic fall-back).
void start_watcher(AppState& state);

// start_watcher on a background thread, so that a large folder's recursive set-up never holds up
// the caller (the window's main thread). Restarts run one after another in the order asked, each
// with the settings of its moment; returns at once. A restart asked while signed in that ends
// after a sign-out leaves no watcher (the sign-out has already emptied the slot).
void restart_watcher(std::shared_ptr<AppState> state);

}  // namespace tolvrane

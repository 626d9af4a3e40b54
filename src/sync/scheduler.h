#pragma once
// The single entry to a pass, the background scheduler and the status it publishes.

#include "commands/app_handle.h"

namespace tolvrane {

// Runs one pass with its bookkeeping (status, summary, notifications). Never throws; returns at
// once when the engine is unconfigured (status disabled) or another pass is running.
void sync_once(const AppHandle& app);
// Starts sync_once on a background thread.
void trigger_sync(const AppHandle& app);

// Stores the status and emits "sync:status".
void set_status(const AppHandle& app, SyncStatus status);
SyncStatus status_snapshot(AppState& state);

}  // namespace tolvrane

/*
 * Turns sync activities and transfer progress into page events through the handle's channel; a
 * missing channel and every exception are dropped, so emitting never fails the operation that
 * raised the event.
 */
#include "agent/app_events.h"

namespace tolvrane {

void emit_app_event(const AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) noexcept {
  if (!app.events) return;
  try {
    app.events->emit(event, payload);
  } catch (...) {
    // An undeliverable event never changes the operation that emitted it.
  }
}

// The outer try also covers to_json(activity), which runs before the noexcept emit_app_event is
// entered.
void AppSyncEvents::emit_activity(const Activity& activity) {
  try {
    emit_app_event(app_, "sync:activity", to_json(activity));
  } catch (...) {
  }
}

void AppSyncEvents::emit_progress(const TransferProgress& progress) {
  try {
    emit_app_event(app_, "sync:progress", to_json(progress));
  } catch (...) {
  }
}

SyncEventsHandle make_app_sync_events(const AppHandle& app) { return std::make_shared<AppSyncEvents>(app); }

}  // namespace tolvrane

#pragma once
// The application's SyncEvents: activities and transfer progress go to the page as
// "sync:activity" and "sync:progress" through the handle's event channel.

#include "session/app_handle.h"
#include "sync/events.h"

namespace tolvrane {

class AppSyncEvents final : public SyncEvents {
 public:
  explicit AppSyncEvents(AppHandle app) : app_(std::move(app)) {}
  void emit_activity(const Activity& activity) override;
  void emit_progress(const TransferProgress& progress) override;

 private:
  AppHandle app_;
};

SyncEventsHandle make_app_sync_events(const AppHandle& app);

// Emits one event through the handle's channel; a missing channel or a failure to build or
// deliver the event is ignored.
void emit_app_event(const AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) noexcept;

}  // namespace tolvrane

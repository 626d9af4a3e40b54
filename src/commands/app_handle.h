#pragma once
// What background tasks and commands reach besides the state: the page's event channel and the
// desktop services. The shell fills it at start-up; tests fill it with fakes.

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/app_state.h"

namespace tolvrane {

// Broadcast of an event ("sync:status", ...) to every window. Never fails; undeliverable
// events are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

class Notifier;  // alerts/notifier.h
class Opener;    // commands/opener.h
struct PassDriver;  // sync/scheduler.h

struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Opener> opener;
  // The pass and clock of sync_once; empty = the real ones. Tests put fakes here.
  std::shared_ptr<const PassDriver> pass_driver;
};

}  // namespace tolvrane

#pragma once
// The plugin commands the page calls ("plugin:<name>|<command>"), once the permission table has
// granted them. Their argument shapes are listed in src/assets/README.md.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/permissions.h"
#include "session/app_handle.h"
#include "commands/dispatch.h"
#include "platform/autostart.h"
#include "platform/updater.h"

typedef struct _GtkWindow GtkWindow;

namespace tolvrane::app {

// The page's event subscriptions: an event is sent to the page only while it listens to it.
// Main thread only; forgotten when the page loads again.
class EventListeners {
 public:
  // The subscription's id, or none for a name that is not an event name.
  std::optional<std::uint64_t> listen(const std::string& event);
  void unlisten(const std::string& event, std::uint64_t id);
  bool listened(std::string_view event) const;
  void clear();

 private:
  std::map<std::string, std::set<std::uint64_t>, std::less<>> by_event_;
  std::uint64_t next_ = 1;
};

// Letters, digits, "-", "/", ":" and "_", at least one.
bool is_event_name(std::string_view name);

struct UpdateResource {
  platform::UpdateOffer offer;
  std::shared_ptr<platform::UpdatePackage> package;  // verified, once downloaded
  bool busy = false;                   // a download or install is running
};

// Everything the plugin commands reach. Filled by start-up; lives for the whole run; main thread.
struct PluginHost {
  std::string version;
  std::shared_ptr<platform::Updater> updater;
  std::optional<platform::Autostart> autostart;
  EventListeners listeners;
  std::map<std::uint64_t, UpdateResource> resources;
  std::uint64_t next_resource = 1;
  std::function<GtkWindow*()> parent_window;
  // Sends one message to a channel the page opened (in order, on the main thread).
  std::function<void(std::uint64_t channel, nlohmann::ordered_json message)> send_to_channel;
  // Starts the recorded executable again and ends this process with 0; returns only on failure.
  std::function<Status()> restart;
};

struct PluginCall {
  const std::string& command;
  const nlohmann::ordered_json& args;
  const std::vector<CommandGrant>& grants;
  const PagePermissions& permissions;
};

// Answers once through `answer`, on the main thread (at once, or after a dialog or a download).
void run_plugin(PluginHost& host, const AppHandle& app, CommandExecutor& executor, const PluginCall& call,
                AnswerFn answer);

}  // namespace tolvrane::app

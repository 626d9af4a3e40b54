#pragma once
// The setup hook: run once on the main thread when the window exists and before the loop
// serves the page. It is the only place where the program's state comes into being.

#include <filesystem>
#include <string>
#include <vector>

#include "app/context.h"
#include "commands/dispatch.h"
#include "error.h"
#include "platform/updater.h"

namespace tolvrane::platform {
class SingleInstance;
}

namespace tolvrane::app {

class MainWindow;
struct PluginHost;

inline constexpr std::string_view kSetupFailurePrefix = "Failed to setup app: error encountered during setup hook: ";

struct SetupInputs {
  const AppContext* context = nullptr;
  MainWindow* window = nullptr;
  CommandExecutor* executor = nullptr;
  PluginHost* plugins = nullptr;
  platform::SingleInstance* instance = nullptr;  // given up when the program restarts itself
  platform::UpdaterConfig updater;               // endpoint and key from the build
  std::vector<std::string> arguments;            // the program's own, for a restart
};

// In order: the updater, process and autostart services (each checks its fixed configuration),
// the settings, the application folder, the state database, the state, the drive client, the
// channel, the tray, the watcher and the scheduler. A failing step ends setup with its error;
// nothing done before it is undone.
Status setup(SetupInputs& inputs);

// Starts `executable` with `arguments` as a new process; the caller then ends itself.
Status start_again(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace tolvrane::app

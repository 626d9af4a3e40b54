#include "app/setup.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/scheduler.h"
#include "agent/start_watcher.h"
#include "app/channel.h"
#include "app/plugins.h"
#include "app/shell_window.h"
#include "app/tray_menu.h"
#include "assets/assets.h"
#include "auth/signin.h"
#include "config/settings.h"
#include "files.h"
#include "log.h"
#include "platform/autostart.h"
#include "platform/gio_opener.h"
#include "platform/instance.h"
#include "platform/known_folders.h"
#include "platform/notifier_libnotify.h"
#include "platform/secret_store.h"
#include "session/app_state.h"
#include "state/store.h"

extern char** environ;

namespace tolvrane::app {

namespace {

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::shell"); }

AppError step_error(std::string_view what, const AppError& cause) {
  return AppError::other(std::string(what) + " : " + cause.message());
}

}  // namespace

Status start_again(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return AppError::system("redémarrage impossible : " + executable.string(), rc);
  }
  return {};
}

Status setup(SetupInputs& in) {
  PluginHost& host = *in.plugins;
  MainWindow* window = in.window;
  host.version = std::string(in.context->version);
  host.parent_window = [window]() { return GTK_WINDOW(window->widget()); };

  // 1. The update service, with the build's address and key.
  auto updater = platform::Updater::create(in.updater);
  if (!updater.ok()) return step_error("service de mise à jour", updater.error());
  host.updater = *updater;

  // 2. Restarting: the recorded executable must be there to be started again.
  const std::filesystem::path executable = in.updater.executable;
  std::error_code ec;
  if (executable.empty() || !std::filesystem::is_regular_file(executable, ec)) {
    return AppError::other("service de redémarrage : chemin du programme introuvable");
  }
  platform::SingleInstance* instance = in.instance;
  std::vector<std::string> arguments = in.arguments;
  host.restart = [executable, arguments, instance]() -> Status {
    // The successor must find the bus name and the lock free, or it would hand over to us.
    if (instance != nullptr) instance->release_for_successor();
    Status started = start_again(executable, arguments);
    if (!started.ok()) return started;
    log().info("redémarrage de {}", executable.string());
    std::fflush(stdout);
    std::_Exit(0);
  };

  // 3. Launch at login, for the same executable, with no arguments.
  auto autostart = platform::Autostart::create(executable);
  if (!autostart.ok()) return step_error("démarrage automatique", autostart.error());
  host.autostart = std::move(*autostart);

  // 4. The settings: defaults on any failure, never written here.
  Settings loaded = load_settings();

  // 5. The application folder.
  auto dir = files::config_dir();
  if (!dir.ok()) return dir.error();

  // 6.-7. The state database.
  auto store = StateStore::open_store(*dir / "state.db");
  if (!store.ok()) return store.error();

  // 8. The one state of the run.
  auto state = std::make_shared<AppState>(std::move(loaded), std::move(*store));

  // 9. The drive client from the stored token (no request is sent).
  auto credentials = std::make_shared<platform::SecretServiceStore>();
  restore_client(*state, *credentials);

  // 10. From here on the page's commands reach the state.
  AppHandle handle;
  handle.state = state;
  handle.events = window->event_sink();
  handle.opener = std::make_shared<platform::GioOpener>();
  handle.known_folders = std::make_shared<platform::XdgKnownFolders>();
  handle.notifier = platform::make_libnotify_notifier(std::string(in.context->product_name));
  handle.credentials = credentials;
  host.send_to_channel = [window](std::uint64_t channel, nlohmann::ordered_json message) {
    window->send_to_channel(channel, message);
  };
  window->set_channel(ChannelContext{&in.context->permissions, handle, in.executor, &host});

  // 11. The tray.
  Status tray = build_tray(*window, handle, assets::default_window_icon());
  if (!tray.ok()) return tray;

  // 12. The folder watcher (never fails; it logs why it does not watch).
  start_watcher(*state);

  // 13. The scheduler, for the whole run.
  std::thread([handle] { scheduler_loop(handle); }).detach();
  return {};
}

}  // namespace tolvrane::app

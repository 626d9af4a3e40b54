#include "app/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/channel.h"
#include "app/context.h"
#include "app/log_setup.h"
#include "app/shell_window.h"
#include "assets/assets.h"
#include "auth/signin.h"
#include "session/app_state.h"
#include "config/settings.h"
#include "log.h"
#include "platform/gio_opener.h"
#include "platform/main_thread.h"
#include "platform/notifier_libnotify.h"
#include "platform/secret_store.h"
#include "state/store.h"
#include "agent/scheduler.h"
#include "agent/start_watcher.h"

namespace tolvrane::app {

namespace {

constexpr std::size_t kContextStack = 8388608;  // 8 MiB
constexpr std::size_t kCommandWorkers = 8;

[[noreturn]] void fail_startup(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kStartupFailureExit);
}

struct ContextSlot {
  std::optional<AppContext> context;
};

void* build_context_thread(void* data) {
  auto* slot = static_cast<ContextSlot*>(data);
  try {
    slot->context = build_context();
  } catch (...) {
    slot->context.reset();
  }
  return nullptr;
}

AppContext build_context_on_own_thread() {
  ContextSlot slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  if (!slot.context) fail_startup("the generated application context failed during its creation");
  return std::move(*slot.context);
}

void set_default_icon() {
  auto icon = assets::default_window_icon();
  GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, assets::kDefaultIconSize,
                                                assets::kDefaultIconSize, assets::kDefaultIconSize * 4);
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) fail_startup("icône de fenêtre par défaut introuvable");
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// Until the setup hook, the tray and sign-in exist, the state is built here the way the hook
// will build it: settings (defaults on any failure), then the state database.
Result<std::shared_ptr<AppState>> build_state() {
  Settings loaded = load_settings();
  auto dir = config_dir();
  if (!dir.ok()) return dir.error();
  auto store = StateStore::open_store(*dir / "state.db");
  if (!store.ok()) return store.error();
  return std::make_shared<AppState>(std::move(loaded), std::move(*store));
}

}  // namespace

void run(int argc, char** argv) {
  WindowOptions options;
  options.started = std::chrono::steady_clock::now();
  // Standard output may be a pipe that its reader closed: a log record must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }

  Status logged = install_log_facility();
  if (!logged.ok()) {
    logging::logger("tolvrane_drive_lib::shell").warn("journal sur disque indisponible : {}", logged.error().message());
  }

  AppContext context = build_context_on_own_thread();

  g_set_prgname("tolvrane-drive");
  g_set_application_name(std::string(context.product_name).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    fail_startup(std::string("erreur au lancement de Tolvrane Drive: cannot open display: ") +
                 (display != nullptr ? display : ""));
  }
  set_default_icon();

  MainWindow& window = MainWindow::create(context, options);

  auto state = build_state();
  if (!state.ok()) {
    fail_startup("Failed to setup app: error encountered during setup hook: " + state.error().message());
  }
  static platform::MainLoopExecutor executor(kCommandWorkers);
  static const PagePermissions permissions = context.permissions;
  AppHandle handle;
  handle.state = *state;
  handle.events = window.event_sink();
  handle.opener = std::make_shared<platform::GioOpener>();
  handle.notifier = platform::make_libnotify_notifier(std::string(context.product_name));
  handle.credentials = std::make_shared<platform::SecretServiceStore>();
  // Signed in again from the stored token before any command can see the state.
  restore_client(*handle.state, *handle.credentials);
  window.set_channel(ChannelContext{&permissions, handle, &executor});
  start_watcher(*handle.state);
  // The scheduler runs for the whole process on a thread of its own.
  std::thread([handle] { scheduler_loop(handle); }).detach();

  gtk_main();
  std::_Exit(0);
}

}  // namespace tolvrane::app

#include "app/run.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <filesystem>

#include "app/channel.h"
#include "app/context.h"
#include "app/log_setup.h"
#include "app/plugins.h"
#include "app/setup.h"
#include "app/shell_window.h"
#include "assets/assets.h"
#include "config/settings.h"
#include "files.h"
#include "log.h"
#include "platform/dialogs.h"
#include "platform/instance.h"
#include "platform/main_thread.h"
#include "platform/updater.h"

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

// The agent's memory holds the token and the Basic credentials: no core dump of it (a crash
// collector may keep one where others read it; one in a synced folder would be uploaded), and no
// other process of the user may read it through ptrace or /proc/PID/mem. Only the soft core limit
// goes to zero: the hard one passes to every program opened through the agent, whose dumps are
// not the agent's to forbid; not being dumpable already holds whatever the limit.
void keep_memory_private() {
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) core.rlim_max = RLIM_INFINITY;
  core.rlim_cur = 0;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0) {
    logging::logger("tolvrane_drive_lib::shell")
        .warn("protection de la mémoire du processus impossible : {}", std::strerror(errno));
  }
}

// Test automation only: dialogs answered from a JSON list in the environment.
void script_dialogs_for_automation() {
  const char* text = std::getenv("TOLVRANE_TEST_DIALOG_REPLIES");
  if (text == nullptr) return;
  auto list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return;
  std::vector<std::string> replies;
  for (const auto& r : list) replies.push_back(r.dump());
  platform::script_dialog_replies(std::move(replies));
}

}  // namespace

void run(int argc, char** argv, const RunSettings& settings) {
  keep_memory_private();
  WindowOptions options;
  options.started = std::chrono::steady_clock::now();
  // Standard output may be a pipe that its reader closed: a log record must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  // Read before anything can replace the file (an update renames a new one over it).
  const std::filesystem::path executable = platform::own_executable();

  Status logged = install_log_facility();
  if (!logged.ok()) {
    logging::logger("tolvrane_drive_lib::shell").warn("journal sur disque indisponible : {}", logged.error().message());
  }
  // The agent's folders hold the user's settings, file names and previews: theirs alone, also
  // where an older version or a wide umask left them open to others.
  Status narrowed = files::make_own_folders_private();
  if (!narrowed.ok()) {
    logging::logger("tolvrane_drive_lib::shell")
        .warn("dossiers de l'application non restreints à leur propriétaire : {}", narrowed.error().message());
  }

  AppContext context = build_context_on_own_thread();
  if (!settings.version.empty()) context.version = settings.version;

  g_set_prgname(std::string(kProgramName).c_str());
  g_set_application_name(std::string(context.product_name).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    fail_startup(std::string("erreur au lancement de Tolvrane Drive: cannot open display: ") +
                 (display != nullptr ? display : ""));
  }
  set_default_icon();

  // One agent per user: a second launch shows the first one's window and ends.
  static MainWindow* shown = nullptr;
  auto lock_dir = files::config_dir();
  platform::SingleInstance::Outcome outcome;
  static auto instance = platform::SingleInstance::claim(
      std::string(context.identifier), lock_dir.ok() ? *lock_dir / "instance.lock" : std::filesystem::path(),
      [] {
        if (shown != nullptr) shown->show();
      },
      outcome);
  if (outcome != platform::SingleInstance::Outcome::First) {
    logging::logger("tolvrane_drive_lib::shell").info("Tolvrane Drive est déjà lancé : cette instance s'arrête");
    std::fflush(stdout);
    std::_Exit(0);
  }

  MainWindow& window = MainWindow::create(context, options);
  shown = &window;
  if (options.automation) script_dialogs_for_automation();

  static platform::MainLoopExecutor executor(kCommandWorkers);
  static PluginHost plugins;
  static const AppContext kept = context;
  SetupInputs inputs;
  inputs.context = &kept;
  inputs.window = &window;
  inputs.executor = &executor;
  inputs.plugins = &plugins;
  inputs.instance = instance.get();
  inputs.updater.endpoint = settings.update_endpoint;
  inputs.updater.public_key = settings.update_public_key;
  inputs.updater.http.ca_file = settings.update_ca_file;
  inputs.updater.current_version = std::string(kept.version);
  inputs.updater.executable = executable;
  inputs.arguments = arguments;
  Status ready = setup(inputs);
  if (!ready.ok()) fail_startup(std::string(kSetupFailurePrefix) + ready.error().message());

  gtk_main();
  std::_Exit(0);
}

}  // namespace tolvrane::app

// Start-up time of the real program to its page's first load (the page's scripts have run by then)
// against a bare WebKitGTK window that shows the same embedded page the same way. Both run under
// one private X server started here, each start in a fresh temporary HOME.
//
//   bench_startup_bench                 the comparison (Google Benchmark, wall time per start)
//   bench_startup_bench --bare          the bare window itself (used by the comparison)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_scheme.h"
#include "paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the bare window -------------------------------------------------------------------------

void bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("page chargée\n");
  std::fflush(stdout);
}

int run_bare(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tolvrane", tolvrane::bench::serve_embedded_file, nullptr, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(bare_loaded), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tolvrane://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the comparison --------------------------------------------------------------------------

std::string g_display;
pid_t g_xvfb = -1;
std::string g_self;

void start_xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  g_xvfb = ::fork();
  if (g_xvfb == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 3);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // -noreset: by default the server resets when its last client leaves, and drops connections
    // that were still being set up at that moment (a bare window leaving as the program connects).
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
           nullptr);
    _exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  g_display = ":" + number;
}

void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts the command in a fresh HOME and answers the seconds until it prints the load line.
double time_to_page(const std::vector<std::string>& argv) {
  tolvrane::test::TempDir home("tolvrane-startup");
  for (const char* d : {"config", "state", "cache", "data", "runtime"}) {
    std::filesystem::create_directories(home.path() / d);
  }
  ::chmod((home.path() / "runtime").c_str(), 0700);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string h = home.path().string();
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (h + "/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (h + "/runtime").c_str(), 1);
    ::setenv("DISPLAY", g_display.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  double seconds = -1;
  auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find("page chargée") != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  ::close(out[0]);
  stop_pid(pid);
  if (seconds < 0) throw std::runtime_error("no page load seen: " + text);
  return seconds;
}

// Alternates the two starts so that both see the same machine load; the iteration time is the
// program's, and the counters give both medians and their ratio.
void BM_StartupProgramVersusBareWindow(benchmark::State& state) {
  const std::vector<std::string> bare = {g_self, "--bare"};
  const std::vector<std::string> program = {(tolvrane::test::binary_dir() / "tolvrane-drive").string()};
  std::vector<double> bare_times, program_times;
  for (auto _ : state) {
    try {
      bare_times.push_back(time_to_page(bare));
      program_times.push_back(time_to_page(program));
      state.SetIterationTime(program_times.back());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double b = median(bare_times), p = median(program_times);
  state.counters["bare_median_ms"] = b * 1000;
  state.counters["program_median_ms"] = p * 1000;
  state.counters["ratio"] = b > 0 ? p / b : 0;
}

BENCHMARK(BM_StartupProgramVersusBareWindow)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare(argc, argv);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  g_self.assign(self, static_cast<size_t>(n));
  start_xvfb();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_pid(g_xvfb);
  return 0;
}

// list_dir of a 10,000-entry folder on a real Apache WebDAV server, from the command call to the
// JSON text the page receives, against a bare curl PROPFIND of the same folder in the same run.
// Goal: at most 1.3 times curl's time.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "apache_server.h"
#include "commands/dispatch.h"
#include "log.h"
#include "paths.h"
#include "webdav/propfind.h"

namespace {

using namespace tolvrane;
using test::ApacheServer;

constexpr int kEntries = 10000;
constexpr const char* kFolder = "/zone/dossier";

// Task commands run inline: the measure is the command, not a thread hop.
class InlineExecutor final : public CommandExecutor {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void to_main(std::function<void()> fn) override { fn(); }
};

struct World {
  ApacheServer server;
  test::TempDir dir{"tolvrane-bench"};
  AppHandle app;
  std::string body_file;

  World() {
    server.start();
    server.make_dir(kFolder);
    // Files straight into the served folder (the server's view is what is listed).
    for (int i = 0; i < kEntries; ++i) {
      std::ofstream(server.root() / "zone" / "dossier" / ("Fichier " + std::to_string(i) + ".txt")) << i;
    }
    server.give_to_server(server.root() / "zone");
    auto store = StateStore::open_store(dir.path() / "state.db");
    if (!store.ok()) std::abort();
    app.state = std::make_shared<AppState>(default_settings(), *store);
    auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
    if (!client.ok()) std::abort();
    app.state->client.set(std::move(client).value());
    body_file = (dir.path() / "propfind.xml").native();
    std::ofstream(body_file) << kPropfindBody;
  }
};

World& world() {
  static World w;
  return w;
}

double list_dir_seconds = 0;
double curl_seconds = 0;

void BM_ListDirCommand(benchmark::State& state) {
  auto& w = world();
  InlineExecutor executor;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply;
    bool handled = invoke_handler(w.app, executor,
                                  Invocation{"list_dir", {{"path", kFolder}}, [&](CommandAnswer a) {
                                               if (!a.ok || a.value.size() != kEntries) std::abort();
                                               reply = dump_json(a.value);
                                             }});
    if (!handled) std::abort();
    bytes = reply.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDirCommand)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_CurlPropfind(benchmark::State& state) {
  auto& w = world();
  const std::string url = w.server.base_url() + kFolder;
  const std::string credentials = w.server.user() + ":" + w.server.token();
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", "--noproxy", "*", "-X", "PROPFIND", "-H", "Depth: 1",
               "-H", "Content-Type: application/xml; charset=utf-8", "--data-binary",
               ("@" + w.body_file).c_str(), "-u", credentials.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
}
BENCHMARK(BM_CurlPropfind)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Keeps the mean wall time of each run for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const double seconds = r.GetAdjustedRealTime() / 1e3;  // the runs are in milliseconds
      if (r.benchmark_name().find("ListDir") != std::string::npos) list_dir_seconds = seconds;
      if (r.benchmark_name().find("Curl") != std::string::npos) curl_seconds = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // One record per exchange would measure the terminal, not the listing.
  tolvrane::logging::set_sinks({});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (curl_seconds > 0 && list_dir_seconds > 0) {
    const double ratio = list_dir_seconds / curl_seconds;
    std::printf("list_dir of %d entries: %.1f ms; curl PROPFIND: %.1f ms; ratio %.2f (goal <= 1.30) %s\n", kEntries,
                list_dir_seconds * 1e3, curl_seconds * 1e3, ratio, ratio <= 1.3 ? "OK" : "OVER");
  }
  benchmark::Shutdown();
  return 0;
}

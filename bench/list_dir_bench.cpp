// list_dir of a 10,000-entry folder on a real Apache WebDAV server, from the command call to the
// JSON text the page receives, against a bare curl PROPFIND of the same folder in the same run.
// Goal: at most 1.3 times curl's time, measured on alternating pairs (medians).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apache_server.h"
#include "commands/dispatch.h"
#include "commands/zones.h"
#include "session/app_state.h"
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

// The command from its call to the JSON text of its answer; the text's size.
std::size_t list_dir_once(World& w) {
  InlineExecutor executor;
  std::string reply;
  bool handled = invoke_handler(w.app, executor, Invocation{"list_dir", {{"path", kFolder}}, [&](CommandAnswer a) {
                                                              if (!a.ok) std::abort();
                                                              reply = a.dump();
                                                            }});
  if (!handled) std::abort();
  return reply.size();
}

// One curl process sending the same PROPFIND, its answer thrown away.
bool curl_once(World& w) {
  const std::string url = w.server.base_url() + kFolder;
  const std::string credentials = w.server.user() + ":" + w.server.token();
  const std::string body = "@" + w.body_file;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", "--noproxy", "*", "-X", "PROPFIND", "-H", "Depth: 1",
             "-H", "Content-Type: application/xml; charset=utf-8", "--data-binary", body.c_str(), "-u",
             credentials.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ListDirCommand(benchmark::State& state) {
  auto& w = world();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = list_dir_once(w);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDirCommand)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Where the command's time goes beyond the wire: the drive client's PROPFIND and reading of the
// answer alone.
void BM_ClientPropfindOnly(benchmark::State& state) {
  auto& w = world();
  auto client = session(*w.app.state);
  for (auto _ : state) {
    auto listed = client->propfind(kFolder, 1, EntityTags::Skip);
    if (!listed.ok()) std::abort();
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ClientPropfindOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// ... and the command's own work on a fetched answer: order, duplicates, JSON text.
void BM_OrderAndJsonOnly(benchmark::State& state) {
  auto& w = world();
  auto listed = session(*w.app.state)->propfind(kFolder, 1, EntityTags::Skip);
  if (!listed.ok()) std::abort();
  for (auto _ : state) {
    auto ordered = browser_order(*listed, kFolder);
    benchmark::DoNotOptimize(listing_json(ordered));
  }
}
BENCHMARK(BM_OrderAndJsonOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_CurlPropfind(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    if (!curl_once(w)) {
      state.SkipWithError("curl failed");
      return;
    }
  }
}
BENCHMARK(BM_CurlPropfind)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The comparison itself: the two alternate, so that both see the same load on a shared machine.
void paired_comparison(int pairs) {
  auto& w = world();
  std::vector<double> ours, curl;
  for (int i = 0; i < pairs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    list_dir_once(w);
    auto t1 = std::chrono::steady_clock::now();
    if (!curl_once(w)) std::abort();
    auto t2 = std::chrono::steady_clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    curl.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double a = median_ms(ours), b = median_ms(curl);
  std::printf("list_dir of %d entries, %d alternating pairs: median %.1f ms; curl PROPFIND median %.1f ms; "
              "ratio %.2f (goal <= 1.30) %s\n",
              kEntries, pairs, a, b, a / b, a / b <= 1.3 ? "OK" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  // One record per exchange would measure the terminal, not the listing.
  tolvrane::logging::set_sinks({});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  paired_comparison(21);
  benchmark::Shutdown();
  return 0;
}

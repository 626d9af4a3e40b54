// set_sync_root on a tree of 10,000 folders against the same call on an empty folder: the answer
// must not wait for the watcher's recursive set-up (goal: at most 2 times the empty case).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "commands/dispatch.h"
#include "log.h"
#include "paths.h"

namespace {

using namespace tolvrane;
namespace fs = std::filesystem;

// Runs whatever the handler hands to the executor on the calling thread, so the command and its
// answer are finished before invoke_handler returns, which is what the timing needs.
class InlineExecutor final : public CommandExecutor {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void to_main(std::function<void()> fn) override { fn(); }
};

struct World {
  test::TempDir dir{"tolvrane-bench"};
  fs::path tree = dir.path() / "arbre";
  fs::path empty = dir.path() / "vide";
  fs::path other = dir.path() / "autre";
  AppHandle app;

  World() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    fs::create_directories(dir.path() / "config" / "com.tolvrane.drive");
    // 100 folders of 99 subfolders each: 100 + 9,900 = 10,000 folders.
    for (int i = 0; i < 100; ++i) {
      for (int j = 0; j < 99; ++j) fs::create_directories(tree / std::to_string(i) / std::to_string(j));
    }
    fs::create_directories(empty);
    fs::create_directories(other);
    auto store = StateStore::open_store(dir.path() / "state.db");
    if (!store.ok()) std::abort();
    app.state = std::make_shared<AppState>(default_settings(), *store);
  }

  void set_root(const fs::path& folder) {
    InlineExecutor executor;
    // Any failed answer aborts the program rather than timing an error path.
    bool handled = invoke_handler(app, executor, Invocation{"set_sync_root", {{"path", folder.native()}},
                                                            [](CommandAnswer a) {
                                                              if (!a.ok) std::abort();
                                                            }});
    // False means no handler was found for set_sync_root.
    if (!handled) std::abort();
  }
};

// Built on first use and shared by both benchmarks, so the tree is made only once.
World& world() {
  static World w;
  return w;
}

// Mean seconds per call: slot 0 for the tree, slot 1 for the empty folder; main reads both after
// all runs.
double seconds_of[2] = {0, 0};

void run(benchmark::State& state, const fs::path& target, int slot) {
  auto& w = world();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.set_root(w.other);  // each measured call changes the folder
    // Let the watcher of the previous call settle, so calls are measured one by one.
    std::this_thread::sleep_for(std::chrono::milliseconds(slot == 0 ? 300 : 20));
    state.ResumeTiming();
    // A separate stopwatch around the call alone, averaged below for the ratio that main prints.
    auto start = std::chrono::steady_clock::now();
    w.set_root(target);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  seconds_of[slot] = total / static_cast<double>(state.iterations());
}

void BM_SetSyncRootTree(benchmark::State& state) { run(state, world().tree, 0); }
void BM_SetSyncRootEmpty(benchmark::State& state) { run(state, world().empty, 1); }
BENCHMARK(BM_SetSyncRootTree)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_SetSyncRootEmpty)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // An empty sink list keeps the handler's log records out of the figures.
  tolvrane::logging::set_sinks({});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // A slot stays 0 when a filter left its benchmark out, and then no ratio is printed.
  if (seconds_of[0] > 0 && seconds_of[1] > 0) {
    const double ratio = seconds_of[0] / seconds_of[1];
    std::printf("set_sync_root on 10,000 folders: %.2f ms; on an empty folder: %.2f ms; ratio %.2f (goal <= 2) %s\n",
                seconds_of[0] * 1e3, seconds_of[1] * 1e3, ratio, ratio <= 2.0 ? "OK" : "OVER");
  }
  benchmark::Shutdown();
  return 0;
}

// Planning over 10,000 files in 1,000 folders: the pure comparison (no change, and a first pass
// without rows) and the local walk over a real tree.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "apache_server.h"
#include "paths.h"
#include "scripted_server.h"
#include "sync/local_walk.h"
#include "sync/planning.h"

namespace {

using namespace tolvrane;

// 1,000 folders of 10 files give 10,000 files; with the 10 top folders every view holds 11,010
// keys.
constexpr int kFolders = 1000;
constexpr int kPerFolder = 10;

// Groups folders by hundreds under a top folder, e.g. f = 347 gives "/Zone/d3/f347".
std::string folder_key(int f) { return "/Zone/d" + std::to_string(f / 100) + "/f" + std::to_string(f); }

// The three inputs of plan_changes, keyed by the same zone paths.
struct Views {
  RemoteMap remote;
  LocalMap local;
  RowMap rows;
};

// Both sides hold exactly the same keys; with_rows adds a row for each key that records the remote
// and local size and time as they stand, and without it the rows map stays empty.
Views make_views(bool with_rows) {
  Views v;
  for (int g = 0; g < kFolders / 100; ++g) {
    const std::string top = "/Zone/d" + std::to_string(g);
    v.remote[top] = RemoteEntry{top, "d", true, std::nullopt, std::nullopt};
    v.local[top] = LocalEntry{0, 0, true};
    if (with_rows) v.rows[top] = EntryRow{top, true, {}, {}, {}, {}};
  }
  for (int f = 0; f < kFolders; ++f) {
    const std::string dir = folder_key(f);
    v.remote[dir] = RemoteEntry{dir, "f", true, std::nullopt, std::nullopt};
    v.local[dir] = LocalEntry{0, 0, true};
    if (with_rows) v.rows[dir] = EntryRow{dir, true, {}, {}, {}, {}};
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string key = dir + "/file-" + std::to_string(i) + ".txt";
      const auto size = static_cast<std::uint64_t>(1000 + i);
      v.remote[key] = RemoteEntry{key, "file", false, size, 1700000000 + i};
      // The local time is 100 s after the remote one, and the row stores each side's own value, so
      // the no-change case only holds if each side is compared with its own recorded value.
      v.local[key] = LocalEntry{size, 1700000100 + i, false};
      if (with_rows) {
        v.rows[key] = EntryRow{key, false, static_cast<std::int64_t>(size), 1700000000 + i,
                               static_cast<std::int64_t>(size), 1700000100 + i};
      }
    }
  }
  return v;
}

// Views are built once outside the loop; only plan_changes is timed.
void BM_PlanNoChange(benchmark::State& state) {
  const Views v = make_views(true);
  for (auto _ : state) {
    PassPlan plan = plan_changes(v.remote, v.local, v.rows);
    // Marks the run as failed rather than reporting the time of a plan that is not empty.
    if (!plan.actions.empty()) state.SkipWithError("unexpected actions");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanNoChange)->Unit(benchmark::kMillisecond);

void BM_PlanFirstPass(benchmark::State& state) {
  const Views v = make_views(false);
  for (auto _ : state) {
    PassPlan plan = plan_changes(v.remote, v.local, v.rows);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanFirstPass)->Unit(benchmark::kMillisecond);

// The tree is built once before the timed loop, with the same shape as make_views; only walk_local
// is measured.
void BM_LocalWalk(benchmark::State& state) {
  test::TempDir tmp("tolvrane-bench");
  for (int f = 0; f < kFolders; ++f) {
    const auto dir = tmp.path() / ("d" + std::to_string(f / 100)) / ("f" + std::to_string(f));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kPerFolder; ++i) {
      // O_CREAT makes an empty file; the descriptor is closed at once.
      const int fd = ::open((dir / ("file-" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  for (auto _ : state) {
    auto local = walk_local(tmp.path(), "/Zone");
    if (!local.ok()) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(local);
  }
}
BENCHMARK(BM_LocalWalk)->Unit(benchmark::kMillisecond);

// The whole planning half of a pass with nothing to do: 1,000 depth-1 listings from Apache on
// 127.0.0.1, the local walk and the rows, over the same 10,000 files in 1,000 folders.
void BM_PlanPassApache(benchmark::State& state) {
  test::ensure_loopback_without_proxy();
  test::ApacheServer server;
  server.start();
  test::TempDir tmp("tolvrane-bench");
  const auto root = tmp.path() / "local";
  auto store = StateStore::open_store(tmp.path() / "state.db");
  if (!store.ok()) {
    state.SkipWithError("store");
    return;
  }
  for (int f = 0; f < kFolders; ++f) {
    const std::string rel = "d" + std::to_string(f / 100) + "/f" + std::to_string(f);
    std::filesystem::create_directories(root / rel);
    std::filesystem::create_directories(server.root() / "Zone" / rel);
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string name = rel + "/file-" + std::to_string(i) + ".txt";
      for (const auto& p : {root / name, server.root() / "Zone" / name}) {
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  server.give_to_server(server.root() / "Zone");
  auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
  if (!client.ok()) {
    state.SkipWithError("client");
    return;
  }
  // Rows as the last agreement would have left them.
  PassContext ctx{*client, root, "/Zone", "bench", *store, nullptr};
  {
    // An untimed first plan supplies both views; turning them into rows (folders through put_dir,
    // files with both sides' size and time) leaves every later plan with nothing to do.
    auto first = plan_pass(ctx);
    if (!first.ok()) {
      state.SkipWithError("first plan");
      return;
    }
    for (const auto& [key, r] : first->remote) {
      if (r.is_dir) {
        (void)store->put_dir(key);
        continue;
      }
      // at() throws if a remote file has no local entry; every file was created on both sides
      // above.
      const LocalEntry& l = first->local.at(key);
      (void)store->upsert_entry(EntryRow{key, false, static_cast<std::int64_t>(r.size.value_or(0)), r.lastModified,
                                         static_cast<std::int64_t>(l.size), l.mtime});
    }
  }
  for (auto _ : state) {
    auto plan = plan_pass(ctx);
    // Each iteration redoes the listings, the walk and the row reads; any action or folder to
    // record means the seeding missed something, and the run is marked failed.
    if (!plan.ok() || !plan->actions.empty() || !plan->dirs_to_record.empty()) state.SkipWithError("not a no-change plan");
    benchmark::DoNotOptimize(plan);
  }
  // Counts the connections the server saw over the seeding plan and the timed ones.
  state.counters["connections"] = static_cast<double>(server.connections_seen());
}
// Fixed at five runs, each of which lists 1,000 folders over HTTP.
BENCHMARK(BM_PlanPassApache)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

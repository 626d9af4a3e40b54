// Planning over 10,000 files in 1,000 folders: the pure comparison (no change, and a first pass
// without rows) and the local walk over a real tree.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "paths.h"
#include "sync/local_walk.h"
#include "sync/planning.h"

namespace {

using namespace tolvrane;

constexpr int kFolders = 1000;
constexpr int kPerFolder = 10;

std::string folder_key(int f) { return "/Zone/d" + std::to_string(f / 100) + "/f" + std::to_string(f); }

struct Views {
  RemoteMap remote;
  LocalMap local;
  RowMap rows;
};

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
      v.local[key] = LocalEntry{size, 1700000100 + i, false};
      if (with_rows) {
        v.rows[key] = EntryRow{key, false, static_cast<std::int64_t>(size), 1700000000 + i,
                               static_cast<std::int64_t>(size), 1700000100 + i};
      }
    }
  }
  return v;
}

void BM_PlanNoChange(benchmark::State& state) {
  const Views v = make_views(true);
  for (auto _ : state) {
    PassPlan plan = plan_changes(v.remote, v.local, v.rows);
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

void BM_LocalWalk(benchmark::State& state) {
  test::TempDir tmp("tolvrane-bench");
  for (int f = 0; f < kFolders; ++f) {
    const auto dir = tmp.path() / ("d" + std::to_string(f / 100)) / ("f" + std::to_string(f));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kPerFolder; ++i) {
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

}  // namespace

BENCHMARK_MAIN();

// Lists one folder of a real Apache WebDAV server again and again through one drive session.
// Reports listings per second and how many TCP connections the whole run used (goal: one),
// counted by the client and by the server's own log.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "apache_server.h"
#include "log.h"
#include "webdav/client.h"
#include "webdav/request.h"

namespace {

using tolvrane::WebDavClient;
using tolvrane::WebDavClientAccess;
using tolvrane::test::ApacheServer;

struct Drive {
  ApacheServer server;
  std::unique_ptr<WebDavClient> client;

  Drive() {
    server.start();
    server.make_dir("/zone/dossier");
    for (int i = 0; i < 100; ++i) {
      server.write_file("/zone/dossier/fichier " + std::to_string(i) + ".txt", std::string(100 + i, 'x'));
    }
    auto c = WebDavClient::open_session(server.base_url(), server.user(), server.token());
    if (!c.ok()) std::abort();
    client = std::make_unique<WebDavClient>(std::move(c).value());
  }
};

Drive& drive() {
  static Drive d;
  return d;
}

void list_folder(benchmark::State& state, tolvrane::EntityTags tags) {
  auto& d = drive();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto listed = d.client->propfind("/zone/dossier", 1, tags);
    if (!listed.ok()) {
      state.SkipWithError(listed.error().message().c_str());
      return;
    }
    entries = listed->size();
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["connections"] =
      static_cast<double>(WebDavClientAccess::http(*d.client)->connections_opened());
}

// The listing the drive browser asks for, and the sync engine's, which asks for each file's tag too.
void BM_ListFolder(benchmark::State& state) { list_folder(state, tolvrane::EntityTags::Skip); }
void BM_ListFolderWithTags(benchmark::State& state) { list_folder(state, tolvrane::EntityTags::Ask); }
BENCHMARK(BM_ListFolder)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ListFolderWithTags)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One record per exchange would measure the terminal, not the listing.
  tolvrane::logging::set_sinks({});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  auto& d = drive();
  auto requests = d.server.wait_for_logged(1).size();
  std::printf("whole run: %zu listings, %llu TCP connection(s) opened by the client, %zu seen by Apache\n",
              requests, static_cast<unsigned long long>(WebDavClientAccess::http(*d.client)->connections_opened()),
              d.server.connections_seen());
  benchmark::Shutdown();
  return 0;
}

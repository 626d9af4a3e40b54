// Réglages' folder choice against a real Apache drive and a real state database: the same folder
// chosen again once the passes paused because it lost its marker syncs again from scratch (which
// merges both sides and deletes nothing), while the same folder chosen with its marker there
// keeps its rows.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/scheduler.h"
#include "apache_server.h"
#include "commands/settings_commands.h"
#include "file_helpers.h"
#include "paths.h"
#include "sync/local_walk.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kZone = "/Equipe";

// The agent's state on the drive, whose passes (started by the setters) are the real ones, each
// outcome kept for the test to wait on.
struct Agent {
  test::ApacheServer& server;
  test::TempDir dir{"tolvrane-chosen-again"};
  fs::path root = dir.path() / "Tolvrane";
  AppHandle app;

  std::mutex mutex;
  std::condition_variable done;
  std::vector<Result<SyncReport>> outcomes;

  explicit Agent(test::ApacheServer& s) : server(s) {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    fs::create_directories(root);
    auto store = StateStore::open_store(dir.path() / "state" / "state.db");
    EXPECT_TRUE(store.ok());
    Settings settings = default_settings();
    settings.webdav_url = server.base_url();
    settings.username = server.user();
    settings.sync_root = root;
    settings.sync_zone = kZone;
    app.state = std::make_shared<AppState>(settings, *store);
    auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
    EXPECT_TRUE(client.ok());
    app.state->client.set(std::move(client).value());
    auto driver = std::make_shared<PassDriver>();
    driver->run = [this](const PassContext& ctx) {
      auto outcome = run_pass(ctx);
      {
        std::lock_guard lock(mutex);
        outcomes.push_back(outcome);
      }
      done.notify_all();
      return outcome;
    };
    app.pass_driver = driver;
  }

  ~Agent() {
    // The watcher's restart and the passes hold the state a while after a setter answers.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app.state.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(app.state.use_count(), 1);
  }

  // Runs one pass here, as the scheduler would, and answers its outcome.
  // An outcome is kept before the pass that made it lets go of the running flag, and a pass
  // asked for while another runs returns at once: wait until the last one has let go.
  Result<SyncReport> pass() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app.state->sync_running.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const std::size_t before = count();
    sync_once(app);
    return next(before);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return outcomes.size();
  }
  // The outcome of the first pass that ends after `before` passes had.
  Result<SyncReport> next(std::size_t before) {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 60s, [&] { return outcomes.size() > before; })) {
      return AppError::other("no pass ended");
    }
    return outcomes[before];
  }
  std::size_t rows() {
    auto loaded = app.state->store.load_entries();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded->rows.size() : 0;
  }
  fs::path remote(const std::string& rel) const { return server.root() / (std::string(kZone).substr(1) + "/" + rel); }
};

TEST(FolderChosenAgain, AfterItLostItsMarkerItSyncsAgainAndDeletesNothing) {
  test::ApacheServer server;
  server.start();
  server.write_file("Equipe/a.txt", "a");
  server.write_file("Equipe/sous/b.txt", "b");
  Agent agent(server);
  test::write_file(agent.root / "local.txt", "local");
  auto first = agent.pass();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_TRUE(fs::exists(agent.root / std::string(kRootMarkerName)));
  const std::size_t synced_rows = agent.rows();
  ASSERT_EQ(synced_rows, 4u);

  // Chosen again with its marker there: nothing changes.
  std::size_t before = agent.count();
  auto same = set_sync_root(agent.app, agent.root.native());
  ASSERT_TRUE(same.ok()) << same.error().debug();
  auto kept = agent.next(before);
  ASSERT_TRUE(kept.ok()) << kept.error().debug();
  EXPECT_EQ(*kept, SyncReport{});
  EXPECT_EQ(agent.rows(), synced_rows);

  // The folder lost everything, its marker too (a disk that came back empty): the passes pause.
  fs::remove_all(agent.root);
  fs::create_directories(agent.root);
  test::write_file(agent.root / "nouveau.txt", "new here");
  auto paused = agent.pass();
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().message().rfind("Dossier local introuvable : ", 0), 0u) << paused.error().message();

  // Chosen again: the rows go, the marker is written, and both sides are merged.
  before = agent.count();
  auto again = set_sync_root(agent.app, agent.root.native());
  ASSERT_TRUE(again.ok()) << again.error().debug();
  auto merged = agent.next(before);
  ASSERT_TRUE(merged.ok()) << merged.error().debug();
  EXPECT_EQ(merged->received, 3u);
  EXPECT_EQ(merged->sent, 1u);
  EXPECT_EQ(merged->deleted_local + merged->deleted_remote, 0u);
  EXPECT_TRUE(fs::exists(agent.root / std::string(kRootMarkerName)));
  EXPECT_EQ(test::read_file(agent.root / "a.txt"), "a");
  EXPECT_EQ(test::read_file(agent.root / "sous" / "b.txt"), "b");
  EXPECT_EQ(test::read_file(agent.root / "local.txt"), "local");
  EXPECT_EQ(test::read_file(agent.remote("a.txt")), "a");
  EXPECT_EQ(test::read_file(agent.remote("local.txt")), "local");
  EXPECT_EQ(test::read_file(agent.remote("nouveau.txt")), "new here");
  auto idle = agent.pass();
  ASSERT_TRUE(idle.ok()) << idle.error().debug();
  EXPECT_EQ(*idle, SyncReport{});
}

}  // namespace
}  // namespace tolvrane

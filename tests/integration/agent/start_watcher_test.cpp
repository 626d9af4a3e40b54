// start_watcher on a real application state: the slot, the local-change flag, the warning; and
// restart_watcher's background restarts against a sign-out that comes while one waits.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <stdlib.h>

#include "auth/signin.h"
#include "session/app_state.h"
#include "log_capture.h"
#include "memory_credentials.h"
#include "paths.h"
#include "agent/start_watcher.h"
#include "sync/watcher.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = StateStore::open_store(tmp_.path() / "state.db");
    ASSERT_TRUE(store.ok()) << store.error().message();
    state_ = std::make_unique<AppState>(Settings{}, std::move(store).value());
    fs::create_directories(tmp_.path() / "one");
    fs::create_directories(tmp_.path() / "two");
  }

  void set_root(std::optional<fs::path> root) { state_->settings.lock()->sync_root = std::move(root); }
  bool watching() { return static_cast<bool>(state_->watcher.get()); }

  bool flag_raised_by(const fs::path& file) {
    state_->local_changed.store(false);
    std::ofstream(file) << "x";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!state_->local_changed.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Clears the flag once no event has raised it for 100 ms (bounded).
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      state_->local_changed.store(false);
      std::this_thread::sleep_for(100ms);
    } while (state_->local_changed.load() && std::chrono::steady_clock::now() < deadline);
    state_->local_changed.store(false);
  }

  test::TempDir tmp_;
  std::unique_ptr<AppState> state_;
};

TEST_F(StartWatcher, WatchesTheLocalFolderAndMovesToANewOneWhenRestarted) {
  set_root(tmp_.path() / "one");
  start_watcher(*state_);
  ASSERT_TRUE(watching());
  EXPECT_TRUE(flag_raised_by(tmp_.path() / "one" / "a.txt"));

  const std::weak_ptr<Watcher> old = state_->watcher.get();
  set_root(tmp_.path() / "two");
  start_watcher(*state_);
  ASSERT_TRUE(watching());
  EXPECT_TRUE(flag_raised_by(tmp_.path() / "two" / "b.txt"));
  // The old folder's watcher is gone, and its thread with it (dropping a watcher joins it):
  // nothing is left that could raise the flag for the old folder.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!old.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(old.expired()) << "the old folder's watcher is still alive";
  // Let the write above finish raising first (its later modify and close events arrive after the
  // create).
  settle();
  std::ofstream(tmp_.path() / "one" / "c.txt") << "x";
  EXPECT_FALSE(state_->local_changed.load());
}

TEST_F(StartWatcher, NoLocalFolderEmptiesTheSlotWithoutAWord) {
  set_root(tmp_.path() / "one");
  start_watcher(*state_);
  ASSERT_TRUE(watching());
  test::LogCapture logs;
  set_root(std::nullopt);
  start_watcher(*state_);
  EXPECT_FALSE(watching());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(StartWatcher, AMissingFolderWarnsOnceAndLeavesTheSlotEmpty) {
  set_root(tmp_.path() / "one");
  start_watcher(*state_);
  ASSERT_TRUE(watching());
  test::LogCapture logs;
  const fs::path missing = tmp_.path() / "missing";
  set_root(missing);
  start_watcher(*state_);
  EXPECT_FALSE(watching());
  const auto warns = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync::watcher");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "dossier local non surveillé (surveillance de " + missing.string() +
                                  " : No such file or directory) — repli sur le sondage");
  EXPECT_EQ(logs.records().size(), 1u);
}

// A restart that set_sync_root queued ends after the sign-out: the restarts' one thread was busy
// with another state meanwhile (held here on that state's settings). It must not leave a watcher
// that nobody will ever drop; signed in again before it ends, it keeps the one it made.
TEST_F(StartWatcher, ARestartThatEndsAfterASignOutLeavesNoWatcher) {
  ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
  int stores = 0;
  auto make_state = [&](const fs::path& root) {
    auto store = StateStore::open_store(tmp_.path() / ("state-" + std::to_string(++stores) + ".db"));
    EXPECT_TRUE(store.ok());
    Settings s = default_settings();
    s.sync_root = root.native();
    s.username = "ana@example.org";
    auto state = std::make_shared<AppState>(s, std::move(store).value());
    auto client = WebDavClient::open_session("http://127.0.0.1:9", "ana@example.org", "jeton");
    EXPECT_TRUE(client.ok());
    state->client.set(std::move(client).value());
    return state;
  };
  // Every restart asked before this one has ended once its watcher is in its slot.
  auto restarts_done = [&] {
    auto marker = make_state(tmp_.path() / "two");
    restart_watcher(marker);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Its watcher is in the slot, and the restarts' thread has let go of it (so that no state of
    // this test outlives its folder).
    while (!marker->watcher.get() || marker.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  for (bool signed_in_again : {false, true}) {
    SCOPED_TRACE(signed_in_again ? "signed in again before it ends" : "signed out");
    auto state = make_state(tmp_.path() / "one");
    auto blocker = make_state(tmp_.path() / "two");
    AppHandle app;
    app.state = state;
    app.credentials = std::make_shared<test::MemoryCredentialStore>();
    {
      auto held = blocker->settings.lock();
      restart_watcher(blocker);
      restart_watcher(state);  // as set_sync_root asks it, signed in
      auto out = disconnect(app);
      ASSERT_TRUE(out.ok()) << out.error().message();
      ASSERT_FALSE(state->watcher.get());
      if (signed_in_again) {
        auto client = WebDavClient::open_session("http://127.0.0.1:9", "ana@example.org", "jeton");
        ASSERT_TRUE(client.ok());
        state->client.set(std::move(client).value());
      }
    }
    ASSERT_TRUE(restarts_done());
    EXPECT_EQ(static_cast<bool>(state->watcher.get()), signed_in_again);
  }
}

}  // namespace
}  // namespace tolvrane

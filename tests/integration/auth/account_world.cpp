/*
 * Builds the sign-in test fixture and checks it on teardown. The constructor starts the Apache
 * drive with a "Docs" folder, creates the local folder, points XDG_CONFIG_HOME into the temporary
 * directory, and wires an AppState built from those settings into the handle together with the
 * shared test doubles. The destructor first waits for background work to drop the state, then
 * checks every captured log record against each registered secret. The other methods read back
 * what a sign-in left behind: settings.json, the phase of the pass and the database rows.
 */
#include "account_world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/scheduler.h"
#include "config/settings.h"
#include "state/store.h"

namespace tolvrane::test {

AccountWorld::AccountWorld(ApacheServer::Options options) : drive(std::move(options)) {
  drive.start();
  drive.make_dir("Docs");
  local = dir.path() / "local";
  std::filesystem::create_directories(local);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);

  Settings settings = default_settings();
  settings.webdav_url = drive.base_url();
  settings.app_url = "https://app.example.org";
  settings.sync_root = local;
  settings.sync_zone = "/Docs";
  auto store = StateStore::open_store(dir.path() / "state.db");
  if (!store.ok()) throw std::runtime_error(store.error().message());
  app.state = std::make_shared<AppState>(settings, std::move(*store));
  app.events = events;
  app.notifier = std::make_shared<RecordingNotifier>();
  app.opener = opener;
  app.credentials = credentials;
  // The drive's token is registered here so the destructor fails the test if any log record
  // contains it.
  secrets.insert(drive.token());
}

AccountWorld::~AccountWorld() {
  // A pass started by a sign-in may still run, or be about to: let it end, and every task that
  // holds the state let go of it, before the folders go (else the pass writes them back).
  for (int i = 0; i < 400 && (app.state->sync_running.load() || app.state.use_count() > 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& record : logs.records()) {
    for (const auto& secret : secrets) {
      // An empty text is found at position 0 of every message, so it would fail every record.
      if (secret.empty()) continue;
      EXPECT_EQ(record.message.find(secret), std::string::npos) << "a log record holds a secret: " << record.target;
    }
  }
}

std::string AccountWorld::saved_settings() const {
  std::ifstream in(dir.path() / "config" / "com.tolvrane.drive" / "settings.json", std::ios::binary);
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void AccountWorld::wait_for_pass(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto phase = app.state->status.get().phase;
    // The phase alone is not enough: an idle phase while the running flag is still set keeps the
    // wait going.
    if ((phase == SyncPhase::Idle || phase == SyncPhase::Error) && !app.state->sync_running.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no pass ended in time";
}

std::set<std::string> AccountWorld::rows() const {
  std::set<std::string> out;
  auto loaded = app.state->store.load_entries();
  // A failed load is reported as a non-fatal failure and yields an empty set.
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().message();
    return out;
  }
  for (const auto& row : loaded->rows) out.insert(row.path);
  return out;
}

}  // namespace tolvrane::test

/*
 * Tests AppState, built over a state store in a temporary folder, and the free functions that read
 * it. settings and session hand out copies. session_info reports connected from the client slot
 * alone and everything else from the settings, and its JSON uses a fixed key order with nulls for
 * absent values. Guarded values abort with a message once an exception has left a holder's scope,
 * and the death tests check this across threads and with a custom message.
 */
#include "session/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "paths.h"

namespace tolvrane {
namespace {

using test::TempDir;

// The sample leaves username, org, sync_root and sync_zone unset, so the JSON tests below see them
// as null. notifications keeps its default of true.
Settings sample_settings() {
  Settings s;
  s.webdav_url = "https://dav.example.org";
  s.app_url = "https://app.example.org";
  s.device_name = "PC-Compta";
  return s;
}

struct StateFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<AppState> state;
  void SetUp() override {
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    // SetUp asserts that the store opened before building AppState, so every test starts from a
    // fresh database in its own folder.
    state = std::make_shared<AppState>(sample_settings(), std::move(store).value());
  }
};

TEST_F(StateFixture, InitialValues) {
  EXPECT_EQ(settings(*state), sample_settings());
  EXPECT_FALSE(state->client.get().has_value());
  // A fresh state has no client, a default status, no watcher, no recorded failure and both atomic
  // flags false.
  EXPECT_EQ(state->status.get(), SyncStatus{});
  EXPECT_EQ(state->watcher.get(), nullptr);
  EXPECT_FALSE(state->alert_state.get().failing_since.has_value());
  EXPECT_FALSE(state->alert_state.get().failure_notified);
  EXPECT_FALSE(state->sync_running.load());
  EXPECT_FALSE(state->local_changed.load());
}

TEST_F(StateFixture, SessionWithoutClientIsNotConnected) {
  auto client = session(*state);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind(), ErrorKind::NotConnected);
  // With no client, session fails with kind NotConnected and the user-facing French message.
  EXPECT_EQ(client.error().message(), "Aucun compte connecté.");
}

TEST_F(StateFixture, SessionInfoJsonWithNulls) {
  // Signed out but with an e-mail left in the settings.
  state->settings.lock()->username = "marie@example.org";
  // connected is false because no client is set. Keys come out in a fixed order: connected,
  // username, org, webdavUrl, appUrl, deviceName, syncRoot, syncZone, notifications.
  EXPECT_EQ(dump_json(to_json(session_info(*state))),
            R"({"connected":false,"username":"marie@example.org","org":null,)"
            R"("webdavUrl":"https://dav.example.org","appUrl":"https://app.example.org",)"
            R"("deviceName":"PC-Compta","syncRoot":null,"syncZone":null,"notifications":true})");
}

TEST_F(StateFixture, SessionInfoJsonWithEveryValue) {
  {
    auto s = state->settings.lock();
    s->username = "marie@example.org";
    s->org = "Mairie de Ville-\"Neuve\"";
    s->sync_root = std::filesystem::path("/home/marie/Tolvrane Drive");
    s->sync_zone = "/Équipe";
    s->notifications = false;
    // forced_writable is set but missing from the expected JSON, so session_info does not carry
    // it.
    s->forced_writable = {"/Équipe"};
  }
  EXPECT_EQ(dump_json(to_json(session_info(*state))),
            R"({"connected":false,"username":"marie@example.org","org":"Mairie de Ville-\"Neuve\"",)"
            R"("webdavUrl":"https://dav.example.org","appUrl":"https://app.example.org",)"
            R"("deviceName":"PC-Compta","syncRoot":"/home/marie/Tolvrane Drive","syncZone":"/Équipe",)"
            R"("notifications":false})");
}

TEST_F(StateFixture, SessionInfoJsonSurvivesAFolderThatIsNotUtf8) {
  state->settings.lock()->sync_root = std::filesystem::path("/home/m/\xff");
  auto text = dump_json(to_json(session_info(*state)));
  // The invalid byte \xff comes out as U+FFFD, encoded as EF BF BD, so building the JSON does not
  // fail on the folder name.
  EXPECT_NE(text.find("\"syncRoot\":\"/home/m/\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST_F(StateFixture, WithAClientSessionIsACopyAndConnectedIsTrue) {
  auto client = WebDavClient::open_session("https://dav.example.org", "marie@example.org", "jeton");
  ASSERT_TRUE(client.ok()) << client.error().debug();
  state->client.set(std::move(client).value());

  auto copy = session(*state);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->base_url(), "https://dav.example.org");
  EXPECT_EQ(copy->username(), "marie@example.org");
  EXPECT_EQ(copy->token(), "jeton");

  SessionInfo info = session_info(*state);
  EXPECT_TRUE(info.connected);
  // connected says only that a session exists; the other fields come from the settings.
  EXPECT_FALSE(info.username.has_value());
  // rfind with position 0 is a prefix test: the JSON must start with connected true and null
  // username and org.
  EXPECT_EQ(dump_json(to_json(info)).rfind(R"({"connected":true,"username":null,"org":null,)", 0), 0u);

  // Clearing the client switches both session_info and session back to the signed-out results.
  state->client.set(std::nullopt);
  EXPECT_FALSE(session_info(*state).connected);
  EXPECT_EQ(session(*state).error().kind(), ErrorKind::NotConnected);
}

TEST_F(StateFixture, SettingsIsACopy) {
  Settings copy = settings(*state);
  copy.device_name = "changed";
  // Changing the returned copy leaves the stored device name as it was.
  EXPECT_EQ(settings(*state).device_name, "PC-Compta");
}

TEST(GuardedLock, ALockTakenDuringUnwindingDoesNotPoison) {
  // A destructor that runs while an exception unwinds may take and release a lock normally:
  // only an exception that leaves the holder's own scope poisons it.
  Guarded<int> guarded(0);
  struct TouchesOnExit {
    Guarded<int>& guarded;
    // The destructor locks while the throw below is unwinding. Reading 1 afterwards, and then
    // setting and reading 5, shows that this did not poison the value.
    ~TouchesOnExit() { *guarded.lock() += 1; }
  };
  try {
    TouchesOnExit touch{guarded};
    throw std::runtime_error("unwinds through the destructor");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guarded.get(), 1);
  guarded.set(5);
  EXPECT_EQ(guarded.get(), 5);
}

using GuardedLockDeathTest = StateFixture;

TEST_F(GuardedLockDeathTest, AHolderLeftByAnExceptionPoisonsTheStateLock) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must not make a folder of its own: it would be left behind
  EXPECT_DEATH(
      {
        try {
          // The guard is destroyed by the throw while still held, which poisons the lock. The
          // catch swallows the exception, so the death comes from the later read through settings.
          auto guard = state->settings.lock();
          guard->device_name = "half-changed";
          throw std::runtime_error("fails half-way");
        } catch (const std::runtime_error&) {
        }
        (void)settings(*state);
      },
      "state lock poisoned");
}

TEST_F(GuardedLockDeathTest, PoisoningIsSeenFromAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must not make a folder of its own: it would be left behind
  EXPECT_DEATH(
      {
        std::thread([&] {
          try {
            // The lock is poisoned on another thread; after join, the main thread's get must die
            // with the same message.
            auto guard = state->status.lock();
            throw std::runtime_error("fails half-way");
          } catch (const std::runtime_error&) {
          }
        }).join();
        (void)state->status.get();
      },
      "state lock poisoned");
}

TEST(GuardedLockDeathTestPlain, TheStoreMessage) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must not make a folder of its own: it would be left behind
  EXPECT_DEATH(
      {
        Guarded<int> guarded(0, "state db lock poisoned");
        try {
          auto guard = guarded.lock();
          throw std::runtime_error("fails half-way");
        } catch (const std::runtime_error&) {
        }
        guarded.set(2);
      },
      "state db lock poisoned");
}

}  // namespace
}  // namespace tolvrane

// The account across restarts of the program, on the real Secret Service: each restart is a new
// process of this test program that builds its state as start-up does and restores the client.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <map>
#include <vector>

#include "apache_server.h"
#include "auth/credentials.h"
#include "auth/signin.h"
#include "doubles.h"
#include "files.h"
#include "keyring_environment.h"
#include "log_capture.h"
#include "paths.h"
#include "platform/secret_store.h"
#include "private_keyring.h"

namespace tolvrane {
namespace {

// Names the outcome the child run must see. The parent sets it through run_child's environment
// changes.
constexpr const char* kExpectVariable = "TOLVRANE_AUTH_EXPECT";

// The child's side: what start-up does, then the outcome the parent expects.
TEST(Restarted, RestoresAsStartUpDoes) {
  if (!test::is_child_run()) GTEST_SKIP() << "run by the tests below in a process of its own";
  // An unset variable becomes an empty string, which no branch below matches, so the child fails
  // instead of passing silently.
  const std::string expect = std::getenv(kExpectVariable) != nullptr ? std::getenv(kExpectVariable) : "";
  test::LogCapture logs;
  // The parent passes XDG_CONFIG_HOME and the keyring's bus in the environment. The child then
  // reads settings and state from there, as start-up would.
  auto dir = files::config_dir();
  ASSERT_TRUE(dir.ok());
  auto store = StateStore::open_store(*dir / "state.db");
  ASSERT_TRUE(store.ok());
  AppState state(load_settings(), std::move(*store));
  platform::SecretServiceStore credentials(std::chrono::seconds(10));
  // Its log lines, captured above, are checked below along with whether a session exists.
  restore_client(state, credentials);

  auto records = logs.records();
  if (expect == "signed-in") {
    EXPECT_TRUE(session(state).ok());
    // A successful restore logs nothing at all.
    EXPECT_TRUE(records.empty());
  } else if (expect == "no-token") {
    EXPECT_FALSE(session(state).ok());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    // A missing token is only an info line: the program starts signed out.
    EXPECT_EQ(records[0].message, "aucun jeton dans le trousseau pour alice@example.org");
  } else if (expect == "no-service") {
    EXPECT_FALSE(session(state).ok());
    ASSERT_EQ(records.size(), 1u);
    // An unreachable keyring is an error under the commands target. Only the start of the message
    // is fixed; the platform's reason follows it.
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].target, "tolvrane_drive_lib::commands");
    EXPECT_EQ(records[0].message.rfind(
                  "trousseau inaccessible : Trousseau système inaccessible : Couldn't access platform secure storage: ", 0),
              0u)
        << records[0].message;
  } else {
    FAIL() << "unknown expectation " << expect;
  }
}

// Takes the environment by value, so each call gets its own copy with the expectation added.
std::map<std::string, std::string> with(std::map<std::string, std::string> env, const std::string& expect) {
  env[kExpectVariable] = expect;
  return env;
}

// One installation of the program: its config directory, and the environment a restarted process
// of it receives.
struct Program {
  test::TempDir config{"tolvrane-restart"};
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", config.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", test::keyring_bus()}};
  }
};

TEST(SignedInAcrossRestarts, StoredThenRestoredThenForgotten) {
  if (test::is_child_run()) GTEST_SKIP();
  Program program;
  ::setenv("XDG_CONFIG_HOME", program.config.path().c_str(), 1);
  test::ApacheServer drive;
  drive.start();

  Settings initial = default_settings();
  initial.webdav_url = drive.base_url();
  auto store = StateStore::open_store(program.config.path() / "state.db");
  ASSERT_TRUE(store.ok());
  AppHandle app;
  // The parent plays the first run: fresh settings pointing at the test drive, and a real Secret
  // Service store on the private keyring's bus.
  app.state = std::make_shared<AppState>(initial, std::move(*store));
  app.events = std::make_shared<test::RecordingEventSink>();
  app.notifier = std::make_shared<test::RecordingNotifier>();
  app.credentials = std::make_shared<platform::SecretServiceStore>();
  test::LogCapture logs;

  // Signing in stores the token in the keyring, which the first child then finds.
  auto info = connect_with_token(app, "alice@example.org", drive.token());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(test::run_child("Restarted.RestoresAsStartUpDoes", with(program.env(), "signed-in")), 0);

  // Signing out deletes the token, which is checked straight through the store below.
  auto out = disconnect(app);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_FALSE(read_token(*app.credentials, "alice@example.org")->has_value());
  // A later start with the e-mail put back by hand finds no token for it.
  app.state->settings.lock()->username = "alice@example.org";
  ASSERT_TRUE(save_settings(settings(*app.state)).ok());
  EXPECT_EQ(test::run_child("Restarted.RestoresAsStartUpDoes", with(program.env(), "no-token")), 0);

  // No log line of the whole test may contain the token.
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(drive.token()), std::string::npos);
  // Waits up to 200 × 50 ms = 10 s for sync_running to clear, so the test does not end while a
  // pass still uses the state.
  for (int i = 0; i < 200 && app.state->sync_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(SignedInAcrossRestarts, NoSecretServiceAtAllStartsSignedOut) {
  if (test::is_child_run()) GTEST_SKIP();
  Program program;
  Settings s = default_settings();
  s.username = "alice@example.org";
  ::setenv("XDG_CONFIG_HOME", program.config.path().c_str(), 1);
  // Saved with a user, so the child's restore does try the keyring.
  ASSERT_TRUE(save_settings(s).ok());
  auto env = program.env();
  // A bus address where nothing answers plays a desktop without any Secret Service.
  env["DBUS_SESSION_BUS_ADDRESS"] = test::absent_bus_address();
  env[kExpectVariable] = "no-service";
  EXPECT_EQ(test::run_child("Restarted.RestoresAsStartUpDoes", env), 0);
}

}  // namespace
}  // namespace tolvrane

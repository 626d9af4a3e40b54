/*
 * Checks restore_client, which rebuilds the signed-in session from the saved username and the
 * token held in the credential store. Each case gets a fresh state database and memory store and
 * arranges the store. It then checks whether a session exists and that the saved username is
 * untouched. It also checks that at most one log record is written, at the expected level and
 * target, and that no record contains the token.
 */
#include <gtest/gtest.h>

#include <functional>

#include "auth/credentials.h"
#include "auth/signin.h"
#include "log_capture.h"
#include "memory_credentials.h"
#include "paths.h"

namespace tolvrane {
namespace {

using test::LogCapture;
using test::MemoryCredentialStore;

TEST(RestoreClient, OutcomesAndTheirOneLogRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> username;
    std::string webdav_url;
    std::function<void(MemoryCredentialStore&)> arrange;
    bool connected;
    spdlog::level::level_enum level;  // of the one record; off = none
    std::string record;
  };
  const std::string url = "http://127.0.0.1:1";  // nothing listens: no request may be needed
  // Without a saved username there is no lookup and no record, even with a token stored. A missing
  // token is logged at info level. An unreachable store, a damaged secret or an over-long username
  // are errors. A stored token connects with no record.
  const Case cases[] = {
      {"no account", std::nullopt, url, [](auto& s) { (void)store_token(s, "marie@example.org", "t"); }, false,
       spdlog::level::off, ""},
      {"no token", "marie@example.org", url, [](auto&) {}, false, spdlog::level::info,
       "aucun jeton dans le trousseau pour marie@example.org"},
      {"store unreachable", "marie@example.org", url,
       [](auto& s) { s.fail_next_read(from_keychain_error("Couldn't access platform secure storage: pas de bus")); },
       false, spdlog::level::err,
       "trousseau inaccessible : Trousseau système inaccessible : Couldn't access platform secure storage: pas de bus"},
      {"damaged secret", "marie@example.org", url,
       [](auto& s) { s.put_raw(*credential_entry("marie@example.org"), "abc"); }, false, spdlog::level::err,
       "trousseau inaccessible : Trousseau système inaccessible : Data is not UTF-8 encoded"},
      {"user name over the limit", std::string(514, 'a'), url, [](auto&) {}, false, spdlog::level::err,
       "trousseau inaccessible : Trousseau système inaccessible : Attribute 'username' is longer than platform "
       "limit of 513 chars"},
      {"token stored, drive unreachable", "marie@example.org", url,
       [](auto& s) { (void)store_token(s, "marie@example.org", "le-jeton"); }, true, spdlog::level::off, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Settings s = default_settings();
    s.username = c.username;
    s.webdav_url = c.webdav_url;
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    AppState state(s, std::move(*store));
    MemoryCredentialStore credentials;
    c.arrange(credentials);

    LogCapture logs;
    restore_client(state, credentials);
    auto client = session(state);
    // The last case connects although the server address is unreachable, so restoring builds the
    // client without making any request.
    EXPECT_EQ(client.ok(), c.connected);
    if (c.connected) {
      EXPECT_EQ(client->token(), "le-jeton");
      EXPECT_EQ(client->username(), "marie@example.org");
    }
    EXPECT_EQ(settings(state).username, c.username);  // never changed
    auto records = logs.records();
    if (c.level == spdlog::level::off) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, c.level);
      EXPECT_EQ(records[0].target, "tolvrane_drive_lib::commands");
      // rfind at position 0 tests that the message starts with the expected text, so whatever
      // follows may vary.
      EXPECT_EQ(records[0].message.rfind(c.record, 0), 0u) << records[0].message;
    }
    for (const auto& r : records) EXPECT_EQ(r.message.find("le-jeton"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvrane

// Signing in with a pasted token, and signing out, against a real Apache drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "account_world.h"
#include "agent/scheduler.h"
#include "auth/credentials.h"
#include "auth/signin.h"
#include "file_helpers.h"
#include "scripted_server.h"

namespace tolvrane {
namespace {

using test::AccountWorld;
using test::read_file;

// Interleaves a zero byte after each ASCII character, the UTF-16LE form of ASCII text: "ab"
// becomes "a\0b\0". The stored secret is compared with this form of the token.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(TokenSignIn, GoodTokenSignsInStoresItAndAPassFollows) {
  AccountWorld world;
  world.drive.write_file("Docs/rapport.txt", "contenu");
  // Set beforehand so the test can see the sign-in clear it: the result and the saved settings
  // both show org as null.
  world.state().settings.lock()->org = "Ancienne org";

  // Both fields carry surrounding spaces, tabs and line ends; the trimmed name and token are what
  // the result, the credential and the session show.
  auto info = connect_with_token(world.app, " \talice@example.org\r\n", "\n" + world.drive.token() + " ");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(info->username, std::optional<std::string>("alice@example.org"));
  EXPECT_EQ(info->org, std::nullopt);

  auto entries = world.credentials->entries();
  ASSERT_EQ(entries.size(), 1u);
  // The credential's key is the trimmed user name followed by ".com.tolvrane.drive", and only one
  // entry exists.
  EXPECT_EQ(entries.begin()->first, "alice@example.org.com.tolvrane.drive");
  EXPECT_EQ(entries.begin()->second.entry.username, "alice@example.org");
  EXPECT_EQ(entries.begin()->second.secret, utf16(world.drive.token()));
  EXPECT_NE(world.saved_settings().find("\"username\": \"alice@example.org\""), std::string::npos)
      << world.saved_settings();
  EXPECT_NE(world.saved_settings().find("\"org\": null"), std::string::npos);
  // The session now holds a client built with the trimmed token.
  auto client = session(world.state());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->token(), world.drive.token());
  EXPECT_NE(world.state().watcher.get(), nullptr);  // the watcher was restarted on the folder

  // The pass that the sign-in starts copies the drive's file into the local folder and records a
  // row for its remote path.
  world.wait_for_pass();
  EXPECT_EQ(world.state().status.get().phase, SyncPhase::Idle) << world.state().status.get().message.value_or("");
  EXPECT_EQ(read_file(world.local / "rapport.txt"), "contenu");
  EXPECT_EQ(world.rows().count("/Docs/rapport.txt"), 1u);
}

TEST(TokenSignIn, WhiteSpaceIsTrimmedAsUnicodeDefinesIt) {
  AccountWorld world;
  const std::string token = world.drive.token();
  struct Case {
    std::string username;
    bool accepted;  // the drive takes the trimmed texts as alice's
  };
  // U+00A0 and U+3000 count as white space and are trimmed, so the drive takes the name; U+200B is
  // kept, the drive refuses the name, and the error is Unauthorized.
  const Case cases[] = {
      {"\talice@example.org\t", true},
      {"\r\nalice@example.org\r\n", true},
      {"\xC2\xA0" "alice@example.org" "\xC2\xA0", true},        // U+00A0
      {"\xE3\x80\x80" "alice@example.org" "\xE3\x80\x80", true},  // U+3000
      {"\xE2\x80\x8B" "alice@example.org", false},              // U+200B is no white space: kept
  };
  for (const auto& c : cases) {
    auto info = connect_with_token(world.app, c.username, token);
    EXPECT_EQ(info.ok(), c.accepted) << c.username;
    if (c.accepted) {
      ASSERT_TRUE(info.ok());
      EXPECT_EQ(info->username, std::optional<std::string>("alice@example.org"));
      // Lets the pass this sign-in starts finish before the next case signs in again.
      world.wait_for_pass();
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().kind(), ErrorKind::Unauthorized);
    }
  }
  // Every accepted case signs in as the same trimmed name, so they share one credential entry.
  EXPECT_EQ(world.credentials->entries().size(), 1u);
}

TEST(TokenSignIn, EmptyFieldsAreRefusedBeforeAnythingChanges) {
  AccountWorld world;
  world.state().settings.lock()->org = "Acme";
  // Empty fields, a name of only ASCII white space, and a token of only U+00A0 and U+3000 all trim
  // to empty and are refused with the same message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "t"}, {"a@b", ""}, {" \t\r\n", "t"}, {"a@b", "\xC2\xA0\xE3\x80\x80"}, {"", ""}};
  for (const auto& [username, token] : cases) {
    auto info = connect_with_token(world.app, username, token);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), ErrorKind::Other);
    EXPECT_EQ(info.error().message(), "Renseignez votre e-mail et votre jeton.");
  }
  // Refused before anything changes: the org kept, no request sent to the drive, no settings file
  // written.
  EXPECT_EQ(settings(world.state()).org, std::optional<std::string>("Acme"));
  EXPECT_TRUE(world.drive.logged_requests().empty());
  EXPECT_EQ(world.saved_settings(), "");
}

// Each failing step of the completion, and what it leaves changed.
TEST(TokenSignIn, FailingStepsLeaveOnlyWhatTheyReached) {
  AccountWorld world;
  const std::string token = world.drive.token();
  // An earlier session of another account stays in the slot when a sign-in fails.
  auto previous = WebDavClient::open_session(world.drive.base_url(), "old@example.org", "old");
  ASSERT_TRUE(previous.ok());

  // credential_written and username_in_memory say how far the completion got before its failing
  // step.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string email;
    std::string token;
    ErrorKind kind;
    bool credential_written;
    bool username_in_memory;
  };
  const Case cases[] = {
      {"address refused before any request", [&] { world.state().settings.lock()->webdav_url = "http://127.0.0.1:1/\x01"; },
       "alice@example.org", token, ErrorKind::Other, false, false},
      {"token refused", [] {}, "alice@example.org", "mauvais", ErrorKind::Unauthorized, false, false},
      {"drive unreachable", [&] { world.state().settings.lock()->webdav_url = "http://127.0.0.1:1"; },
       "alice@example.org", token, ErrorKind::Network, false, false},
      {"credential store fails",
       [&] { world.credentials->fail_next_write(from_keychain_error("Platform secure storage failure: plein")); },
       "alice@example.org", token, ErrorKind::Keychain, false, false},
      {"settings cannot be written",
       [&] {
         // The configuration folder's place is taken by a file.
         std::filesystem::create_directories(world.dir.path() / "config");
         // A plain file where the settings folder should be, so writing the settings fails.
         test::write_file(world.dir.path() / "config" / "com.tolvrane.drive", "pas un dossier");
       },
       "alice@example.org", token, ErrorKind::Other, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case starts from the same settings: the drive's address, no user name and an org of
      // "Acme".
      auto s = world.state().settings.lock();
      s->webdav_url = world.drive.base_url();
      s->username.reset();
      s->org = "Acme";
    }
    world.state().client.set(*previous);
    // Removes the previous case's blocking file, and below every stored credential, so each case
    // starts with no entry.
    std::filesystem::remove_all(world.dir.path() / "config");
    for (const auto& [target, stored] : world.credentials->entries()) (void)delete_token(*world.credentials, stored.entry.username);
    c.arrange();

    auto info = connect_with_token(world.app, c.email, c.token);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), c.kind) << info.error().message();
    Settings now = settings(world.state());
    EXPECT_EQ(now.org, std::nullopt);  // cleared before the drive was asked, and not restored
    EXPECT_EQ(now.username.has_value(), c.username_in_memory);
    EXPECT_EQ(world.credentials->entries().size(), c.credential_written ? 1u : 0u);
    EXPECT_EQ(session(world.state())->username(), "old@example.org");  // the old client stays
    EXPECT_EQ(world.state().watcher.get(), nullptr);                 // no watcher restart
    EXPECT_FALSE(world.state().sync_running.load());                // no pass
    EXPECT_EQ(world.state().status.get().phase, SyncPhase::Disabled);
  }
}

// 502 letters plus the 12 bytes of "@example.org" make 514 bytes, one over the store's limit of
// 513 named in the expected message. The scripted drive answers every request with a 207 listing
// its root as a collection.
TEST(TokenSignIn, UserNameOverTheStoresLimitFailsAfterTheDriveAcceptedIt) {
  // Apache takes no user name this long; a scripted drive accepts any.
  test::ScriptedServer accepting([](const test::RecordedRequest&) {
    return test::ScriptedResponse::with_status(
        207,
        "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/</D:href>"
        "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
  });
  AccountWorld world;
  const std::string long_name = std::string(502, 'a') + "@example.org";  // 514 bytes
  {
    auto s = world.state().settings.lock();
    s->webdav_url = accepting.url();
    s->org = "Acme";
  }
  auto info = connect_with_token(world.app, long_name, "jeton");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(),
            "Trousseau système inaccessible : Attribute 'username' is longer than platform limit of 513 chars");
  // A single request: the drive accepted the name before the credential store refused it.
  EXPECT_EQ(accepting.requests().size(), 1u);  // the drive was asked first
  // The org stays cleared, and no credential or session remains.
  EXPECT_EQ(settings(world.state()).org, std::nullopt);
  EXPECT_TRUE(world.credentials->entries().empty());
  EXPECT_FALSE(session(world.state()).ok());
}

// Signing in as another account than the stored one empties the state database first: the rows
// describe the old account's drive, and met with the new one's they would delete local files.
TEST(TokenSignIn, AccountSwitchClearsTheRowsSoNoLocalFileIsDeleted) {
  AccountWorld world;
  world.drive.write_file("Docs/a.txt", "de alice");
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", world.drive.token()).ok());
  world.wait_for_pass();
  ASSERT_EQ(read_file(world.local / "a.txt"), "de alice");
  ASSERT_EQ(world.rows().count("/Docs/a.txt"), 1u);

  // The same drive address now answers for bob, whose zone lacks alice's file.
  test::ApacheServer bobs({.prefix = "", .user = "bob@example.org", .token = ""});
  bobs.start();
  bobs.make_dir("Docs");
  world.secrets.insert(bobs.token());
  // The address now points at bob's drive, and the status is reset before signing in as bob.
  world.state().settings.lock()->webdav_url = bobs.base_url();
  world.state().status.set(SyncStatus{});

  auto info = connect_with_token(world.app, "bob@example.org", bobs.token());
  ASSERT_TRUE(info.ok()) << info.error().message();
  world.wait_for_pass();
  EXPECT_EQ(world.state().status.get().phase, SyncPhase::Idle) << world.state().status.get().message.value_or("");
  // Without the rows, the file is new on this side: kept and sent, never deleted.
  ASSERT_TRUE(std::filesystem::exists(world.local / "a.txt"));
  // The file the local folder kept reached bob's drive instead of being deleted locally.
  EXPECT_EQ(read_file(bobs.root() / "Docs" / "a.txt"), "de alice");
  // alice's credential stays stored; only a sign-out removes one.
  EXPECT_EQ(world.credentials->entries().size(), 2u);
}

TEST(TokenSignIn, SameAccountAgainKeepsTheRows) {
  AccountWorld world;
  world.drive.write_file("Docs/a.txt", "x");
  // A refused token fails as Unauthorized and stores nothing, so the credential writes below count
  // only the two good sign-ins.
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", "ancien-jeton-refuse").error().kind() ==
              ErrorKind::Unauthorized);
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", world.drive.token()).ok());
  world.wait_for_pass();
  ASSERT_EQ(world.rows().count("/Docs/a.txt"), 1u);
  // Signing in again as the same account keeps the row recorded by the first pass.
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", world.drive.token()).ok());
  EXPECT_EQ(world.rows().count("/Docs/a.txt"), 1u);
  world.wait_for_pass();
  EXPECT_EQ(world.credentials->writes(), 2);
}

TEST(Disconnect, ForgetsTheAccountEverywhere) {
  AccountWorld world;
  world.drive.write_file("Docs/a.txt", "x");
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", world.drive.token()).ok());
  world.wait_for_pass();
  world.state().settings.lock()->org = "Acme";
  ASSERT_FALSE(world.rows().empty());
  // Cleared so only what the sign-out itself emits is looked at below.
  world.events->clear();

  auto info = disconnect(world.app);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->connected);
  EXPECT_EQ(info->username, std::nullopt);
  EXPECT_EQ(info->org, std::nullopt);
  EXPECT_TRUE(world.credentials->entries().empty());
  EXPECT_NE(world.saved_settings().find("\"username\": null"), std::string::npos);
  EXPECT_NE(world.saved_settings().find("\"org\": null"), std::string::npos);
  EXPECT_FALSE(session(world.state()).ok());
  EXPECT_TRUE(world.rows().empty());
  // The status goes back to its default value, and the watcher is stopped.
  EXPECT_EQ(world.state().status.get(), SyncStatus{});
  EXPECT_EQ(world.state().watcher.get(), nullptr);
  EXPECT_TRUE(world.events->statuses().empty());  // no "sync:status" from the sign-out itself
  // The local files stay where they are.
  EXPECT_TRUE(std::filesystem::exists(world.local / "a.txt"));
}

TEST(Disconnect, CredentialFailureChangesNothingAndAMissingOneIsFine) {
  AccountWorld world;
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", world.drive.token()).ok());
  world.wait_for_pass();

  // A failing credential removal aborts the sign-out: the message gets the "Trousseau système
  // inaccessible : " prefix, and session, user name and credential are all kept.
  world.credentials->fail_next_remove(from_keychain_error("Couldn't access platform secure storage: verrouillé"));
  auto refused = disconnect(world.app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Trousseau système inaccessible : Couldn't access platform secure storage: verrouillé");
  EXPECT_TRUE(session(world.state()).ok());
  EXPECT_EQ(settings(world.state()).username, std::optional<std::string>("alice@example.org"));
  EXPECT_EQ(world.credentials->entries().size(), 1u);

  // Removed by hand meanwhile: the sign-out still succeeds.
  ASSERT_TRUE(delete_token(*world.credentials, "alice@example.org").ok());
  // The credential already gone is no error for the sign-out.
  EXPECT_TRUE(disconnect(world.app).ok());
  // Without any stored account the credential step is skipped and the rest still happens.
  world.credentials->fail_next_remove(from_keychain_error("Couldn't access platform secure storage: x"));
  // The armed removal failure does not surface, because with no stored account the removal is not
  // attempted.
  auto again = disconnect(world.app);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->connected);
}

// A sign-out while a pass is running: the pass's later writes are refused, so no row of the old
// account survives it.
TEST(Disconnect, DuringARunningPassNoRowOfTheOldAccountSurvives) {
  AccountWorld world;
  // Twelve files give the pass enough to do that it is still running after its first activity
  // event.
  for (int i = 0; i < 12; ++i) world.drive.write_file("Docs/f" + std::to_string(i) + ".txt", "contenu");
  std::atomic<bool> signed_out{false};
  // Runs on the emitting thread: the first "sync:activity" signs out from inside the running pass;
  // the exchange lets only one event do it.
  world.events->on_emit = [&](std::string_view name, const nlohmann::ordered_json&) {
    if (name == "sync:activity" && !signed_out.exchange(true)) {
      auto info = disconnect(world.app);
      EXPECT_TRUE(info.ok());
    }
  };
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", world.drive.token()).ok());
  // Polls up to 400 times 25 ms, 10 s in all, for the sign-out, then as long again for the pass to
  // stop.
  for (int i = 0; i < 400 && !signed_out.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(signed_out.load());
  for (int i = 0; i < 400 && world.state().sync_running.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Unhooked before the checks so no later event calls disconnect.
  world.events->on_emit = nullptr;
  EXPECT_TRUE(world.rows().empty());
  EXPECT_FALSE(session(world.state()).ok());
}

}  // namespace
}  // namespace tolvrane

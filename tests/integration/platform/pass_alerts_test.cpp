// The whole chain with real parts: the scheduler's entry runs the real pass against a real
// WebDAV server, and its alerts reach the recording notification service through libnotify.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "apache_server.h"
#include "doubles.h"
#include "session/app_handle.h"
#include "notification_bus.h"
#include "platform/notifier_libnotify.h"
#include "agent/scheduler.h"

namespace tolvrane::test {
namespace {

// Builds an AppHandle the way the app wires one. It uses a state database and a local folder in a
// temporary directory, settings aimed at the test server, and a WebDAV session with the given
// token. It also holds a recording event sink and the real libnotify notifier.
struct RealApp {
  TempDir dir{"tolvrane-pass-alerts"};
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  AppHandle app;

  RealApp(const ApacheServer& server, const std::string& token) {
    auto store = StateStore::open_store(dir.path() / "state.db");
    EXPECT_TRUE(store.ok());
    Settings settings = default_settings();
    settings.webdav_url = server.base_url();
    settings.username = server.user();
    settings.sync_root = dir.path() / "local";
    // Only the server's Equipe folder is synced, and the activity path checked later carries this
    // /Equipe prefix.
    settings.sync_zone = "/Equipe";
    settings.device_name = "poste";
    // Notifications are on, so the alerts of a pass go through the notifier to the recording
    // service.
    settings.notifications = true;
    std::filesystem::create_directories(*settings.sync_root);
    app.state = std::make_shared<AppState>(std::move(settings), std::move(store).value());
    auto client = WebDavClient::open_session(server.base_url(), server.user(), token);
    EXPECT_TRUE(client.ok());
    // If the session fails, the client is left unset and the EXPECT above reports the failure.
    if (client.ok()) app.state->client.set(std::move(client).value());
    app.events = sink;
    app.notifier = platform::make_libnotify_notifier();
  }
  std::filesystem::path local(const std::string& name) const { return dir.path() / "local" / name; }
};

// Truncates and rewrites the file with the given content.
void write(const std::filesystem::path& path, const std::string& content) { std::ofstream(path) << content; }

TEST_F(NotificationServiceTest, RealPassPublishesItsSummaryAndActivity) {
  ApacheServer server;
  server.start();
  server.write_file("Equipe/rapport.txt", "contenu du drive");
  RealApp real(server, server.token());

  // One pass through the scheduler's entry, finished before the status is read.
  sync_once(real.app);

  const auto status = status_snapshot(*real.app.state);
  EXPECT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
  EXPECT_EQ(status.message, "1 fichier reçu");
  EXPECT_TRUE(status.last_sync.has_value());
  EXPECT_TRUE(std::filesystem::exists(real.local("rapport.txt")));
  bool activity = false;
  for (const auto& [name, payload] : real.sink->events()) {
    if (name == "sync:activity" && payload["path"] == "/Equipe/rapport.txt") activity = true;
  }
  EXPECT_TRUE(activity);
  // A pass that only receives files leaves a summary in the status and emits activity, but sends
  // no notification.
  EXPECT_TRUE(records().empty());
}

TEST_F(NotificationServiceTest, RefusedTokenIsNotifiedAtOnce) {
  ApacheServer server;
  server.start();
  server.make_dir("Equipe");
  // The server does not accept this token, so the very first pass fails on authentication.
  RealApp real(server, "jeton-révoqué");

  sync_once(real.app);

  const auto status = status_snapshot(*real.app.state);
  EXPECT_EQ(status.phase, SyncPhase::Error);
  EXPECT_EQ(status.message, "Identifiants refusés. Le jeton a peut-être été révoqué.");
  auto sent = records();
  // One notification after a single failed pass: a refused token is alerted already on the first
  // failure.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["summary"], "La synchronisation ne passe plus");
  EXPECT_EQ(sent[0]["body"],
            "\u2068Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.\u2069\n"
            "Vos fichiers restent sur cette machine ; rien n'est perdu.");
}

TEST_F(NotificationServiceTest, ConflictOfARealPassIsNotifiedWithTheCopyName) {
  ApacheServer server;
  server.start();
  server.write_file("Equipe/notes.txt", "version commune");
  RealApp real(server, server.token());
  // The first pass brings both sides to the common version and must end idle. The conflict below
  // therefore comes only from the changes that follow.
  sync_once(real.app);
  ASSERT_EQ(status_snapshot(*real.app.state).phase, SyncPhase::Idle);

  // Both sides change the file before the next pass.
  server.write_file("Equipe/notes.txt", "version du drive, plus longue");
  // The local content differs from the drive's new content, so both sides changed since the last
  // pass.
  write(real.local("notes.txt"), "version locale");
  sync_once(real.app);

  const auto status = status_snapshot(*real.app.state);
  ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
  std::string copy;
  // The renamed copy is found by its "(conflit" marker, since the rest of its name is not set by
  // the test.
  for (const auto& entry : std::filesystem::directory_iterator(real.dir.path() / "local")) {
    const auto name = entry.path().filename().string();
    if (name.find("(conflit") != std::string::npos) copy = name;
  }
  ASSERT_FALSE(copy.empty());
  auto sent = records();
  // The first pass sent nothing, so the single record is the conflict alert, and it names the copy
  // found on disk.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["summary"], "Conflit — rien n'a été perdu");
  EXPECT_EQ(sent[0]["body"], "Ce fichier a changé des deux côtés. Votre version est à côté, sous « \u2068" + copy + "\u2069 ».");
  EXPECT_NE(status.message->find("1 conflit"), std::string::npos) << *status.message;
}

}  // namespace
}  // namespace tolvrane::test

// open_file through the real desktop opener (GIO): a handler .desktop file in a temporary XDG
// data folder, made the default for every file, records what it was asked to open. The synced
// copy is opened without any request; everything else goes through a preview copy.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "apache_server.h"
#include "commands/file_commands.h"
#include "doubles.h"
#include "file_helpers.h"
#include "paths.h"
#include "platform/gio_opener.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::ApacheServer;

// The desktop around the program: XDG folders of our own with one handler application.
struct Desktop {
  test::TempDir dir{"tolvrane-desktop"};
  fs::path record = dir.path() / "opened.txt";

  Desktop() {
    const fs::path data = dir.path() / "data";
    const fs::path config = dir.path() / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const fs::path script = dir.path() / "record";
    test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.native() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    test::write_file(data / "applications" / "tolvrane-test-recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + script.native() +
                         " %f\nMimeType=text/plain;application/pdf;application/octet-stream;\n");
    test::write_file(config / "mimeapps.list",
                     "[Default Applications]\ntext/plain=tolvrane-test-recorder.desktop\n"
                     "application/pdf=tolvrane-test-recorder.desktop\n"
                     "application/octet-stream=tolvrane-test-recorder.desktop\n");
    // Set before GIO first reads them (nothing in this process has used GIO yet).
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }

  // The paths the handler was started with, once `count` have arrived, sorted (the handlers run
  // on their own and may finish in any order).
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 250; ++i) {
      lines.clear();
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

Desktop* desktop = nullptr;
ApacheServer* server = nullptr;

class OpenFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new Desktop();
    server = new ApacheServer();
    server->start();
    server->write_file("/Docs/rapport.txt", "du drive");
    server->write_file("/Docs/sous/note.txt", "note du drive");
    server->write_file("/Docs2/a.txt", "autre zone");
    server->write_file("/Docs/a:b.txt", "deux-points");
  }
  static void TearDownTestSuite() {
    delete server;
    delete desktop;
  }

  void SetUp() override {
    fs::remove(desktop->record);
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    app.state = std::make_shared<AppState>(default_settings(), *store);
    app.opener = std::make_shared<platform::GioOpener>();
    app.known_folders = folders;
    auto client = WebDavClient::open_session(server->base_url(), server->user(), server->token());
    ASSERT_TRUE(client.ok());
    app.state->client.set(std::move(client).value());
    fs::create_directories(root);
    test::write_file(root / "rapport.txt", "copie locale");
    fs::create_directories(root / "sous");
    test::write_file(root / "sous" / "note.txt", "note locale");
    fs::create_directories(root / "2");
    test::write_file(root / "2" / "a.txt", "ne pas ouvrir");
    auto s = app.state->settings.lock();
    s->sync_root = root;
    s->sync_zone = "/Docs";
  }

  std::size_t requests() const { return server->logged_requests().size(); }

  test::TempDir dir;
  fs::path root = dir.path() / "Tolvrane";
  std::shared_ptr<test::FixedKnownFolders> folders =
      std::make_shared<test::FixedKnownFolders>(dir.path() / "cache", dir.path() / "dl");
  AppHandle app;
};

TEST_F(OpenFile, ASyncedFileOpensItsLocalCopyWithoutAnyRequest) {
  const std::size_t before = server->wait_for_logged(requests()).size();
  for (const char* remote : {"/Docs/rapport.txt", "/Docs//sous/note.txt"}) {
    auto opened = open_file(app, *app.state, remote);
    ASSERT_TRUE(opened.ok()) << remote << ": " << opened.error().debug();
  }
  EXPECT_EQ(desktop->opened(2),
            (std::vector<std::string>{(root / "rapport.txt").native(), (root / "sous" / "note.txt").native()}));
  // One request of the same session after them: Apache logs a request before it reads the next
  // one on a connection, so once this one is logged, any that open_file made are too.
  (void)app.state->client.get()->stat("/Docs/fin-des-appels");  // absent: answered 404
  const auto logged = server->wait_for_logged(before + 1);
  ASSERT_EQ(logged.size(), before + 1) << "the drive was asked for a file that is synced locally";
  EXPECT_NE(logged.back().path.find("/Docs/fin-des-appels"), std::string::npos) << logged.back().path;
}

TEST_F(OpenFile, EverythingElseFetchesAPreview) {
  const fs::path preview = dir.path() / "cache" / "apercu";
  struct Case {
    std::string remote;
    std::string name;      // in the preview folder
    std::string content;   // of the drive's copy
  };
  fs::remove(root / "sous" / "note.txt");
  const Case cases[] = {
      {"/Docs/sous/note.txt", "note.txt", "note du drive"},  // the local copy is missing
      {"/Docs2/a.txt", "a.txt", "autre zone"},               // another zone, though "2/a.txt" exists locally
      {"/Docs/sous/../rapport.txt", "rapport.txt", ""},      // a ".." piece: never the local copy
      {"/Docs/a:b.txt", "fichier", "deux-points"},           // not a plain local name
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const std::size_t before = requests();
    auto opened = open_file(app, *app.state, c.remote);
    if (c.content.empty()) {
      // The drive client refuses the ".." piece itself; the local copy was still not used.
      ASSERT_FALSE(opened.ok()) << c.remote;
      continue;
    }
    ASSERT_TRUE(opened.ok()) << c.remote << ": " << opened.error().debug();
    EXPECT_EQ(*opened, preview / c.name);
    EXPECT_EQ(test::read_file(*opened), c.content);
    expected.push_back((preview / c.name).native());
    EXPECT_EQ(server->wait_for_logged(before + 1).size(), before + 1) << c.remote;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(desktop->opened(expected.size()), expected);
  // Nothing but the previews themselves is left in the folder.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(preview)) files += !e.path().empty();
  EXPECT_EQ(files, expected.size());
}

TEST_F(OpenFile, AFailedOpenCarriesTheLaunchersReason) {
  auto refusing = std::make_shared<test::RecordingOpener>();
  refusing->refuse = true;
  app.opener = refusing;
  for (const char* remote : {"/Docs/rapport.txt", "/Docs2/a.txt"}) {  // the local copy, a preview
    auto opened = open_file(app, *app.state, remote);
    ASSERT_FALSE(opened.ok()) << remote;
    EXPECT_EQ(opened.error(), AppError::other(std::string("Aucune application n'a pu ouvrir « ") +
                                              (std::string(remote).substr(std::string(remote).rfind('/') + 1)) +
                                              " » : aucune application pour ce dossier"));
  }
  EXPECT_EQ(refusing->paths.size(), 2u);
}

TEST_F(OpenFile, NoCacheFolder) {
  folders->fail = true;
  auto opened = open_file(app, *app.state, "/Docs2/a.txt");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message().rfind("dossier de cache introuvable : ", 0), 0u);
}

}  // namespace
}  // namespace tolvrane

// The modes of the files the drive browser writes, against a real Apache drive: a preview copy in
// the cache is the user's alone whatever the umask; a file downloaded into the user's own
// folders gets the mode the umask gives, as any file the user makes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apache_server.h"
#include "commands/file_commands.h"
#include "doubles.h"
#include "file_helpers.h"
#include "paths.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CopyModes, APreviewIsTheUsersAloneAndADownloadFollowsTheUmask) {
  test::ApacheServer server;
  server.start();
  server.write_file("Docs/rapport.pdf", "pdf");
  test::TempDir dir{"tolvrane-modes"};
  const fs::path root = dir.path() / "Tolvrane";
  fs::create_directories(root);
  AppHandle app;
  auto store = StateStore::open_store(dir.path() / "state.db");
  ASSERT_TRUE(store.ok());
  app.state = std::make_shared<AppState>(default_settings(), *store);
  auto folders = std::make_shared<test::FixedKnownFolders>(dir.path() / "cache", dir.path() / "Téléchargements");
  app.known_folders = folders;
  auto opener = std::make_shared<test::RecordingOpener>();
  app.opener = opener;
  auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
  ASSERT_TRUE(client.ok());
  app.state->client.set(std::move(client).value());

  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    auto preview = open_file(app, *app.state, "/Docs/rapport.pdf");
    auto downloaded = download_file(app, *app.state, "/Docs/rapport.pdf");
    app.state->settings.lock()->sync_root = root;
    auto into_root = download_file(app, *app.state, "/Docs/rapport.pdf");
    app.state->settings.lock()->sync_root.reset();
    ::umask(before);
    ASSERT_TRUE(preview.ok()) << preview.error().debug();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().debug();
    ASSERT_TRUE(into_root.ok()) << into_root.error().debug();
    EXPECT_EQ(test::read_file(*preview), "pdf");
    EXPECT_EQ(mode_of(*preview), 0600u);
    EXPECT_EQ(mode_of(*downloaded), 0666u & ~mask);
    EXPECT_EQ(mode_of(*into_root), 0666u & ~mask);
  }
}

}  // namespace
}  // namespace tolvrane

#include <gtest/gtest.h>

#include "commands/reveal.h"
#include "config/settings.h"
#include "paths.h"
#include "platform/gio_opener.h"
#include "state/store.h"

using namespace tolvrane;

// Only the refusals: a success would start a real program on the desktop.
TEST(GioOpener, RefusalsCarryTheLaunchersReason) {
  platform::GioOpener opener;
  Status url = opener.open_url("tolvrane-no-such-scheme:nothing");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(url.error().message().empty());

  test::TempDir dir;
  Status path = opener.open_path(dir.path() / "absent" / "folder");
  ASSERT_FALSE(path.ok());
  EXPECT_FALSE(path.error().message().empty());

  // The folder action wraps the launcher's reason in its own text.
  auto store = StateStore::open_store(dir.path() / "state.db");
  ASSERT_TRUE(store.ok());
  AppHandle app;
  app.state = std::make_shared<AppState>(default_settings(), *store);
  app.opener = std::make_shared<platform::GioOpener>();
  app.state->settings.lock()->sync_root = dir.path() / "absent" / "folder";
  Status revealed = reveal_sync_root(app, *app.state);
  ASSERT_FALSE(revealed.ok());
  EXPECT_EQ(revealed.error().message(), "ouverture du dossier : " + path.error().message());
}

// A relative folder (a hand-edited settings.json) while the working folder is gone: an error
// value, never an exception out of the launcher.
TEST(GioOpener, ARelativePathWithoutAWorkingFolderIsAnError) {
  const auto before = std::filesystem::current_path();
  Status opened;
  {
    test::TempDir dir;
    std::filesystem::current_path(dir.path());
    std::filesystem::remove_all(dir.path());
    platform::GioOpener opener;
    EXPECT_NO_THROW(opened = opener.open_path("Mes documents"));
    std::filesystem::current_path(before);
  }
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(opened.error().message().empty());
}

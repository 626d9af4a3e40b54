// The local folder in the real program, signed in to a real Apache drive: once the passes have
// paused because the folder lost its marker (emptied, as the mount point of a disk not plugged
// in), choosing that same folder again in Réglages syncs it again from scratch, deleting
// nothing on the drive.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/drive_world.h"
#include "file_helpers.h"
#include "sync/local_walk.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps the message of every sync status the page is sent.
constexpr const char* kWatchStatus =
    "if (!window.__e2e_statuses) { window.__e2e_statuses = []; const next = window.__tolvrane_dispatch;"
    " window.__tolvrane_dispatch = (event, text) => {"
    "  if (event === 'sync:status') { try { window.__e2e_statuses.push(JSON.parse(text).message || ''); } catch (e) {} }"
    "  return next(event, text); }; }"
    "return true;";

bool wait_for_file(const fs::path& path, const std::string& content) {
  return wait_for_event(
      [&] {
        std::error_code ec;
        return fs::is_regular_file(path, ec) && test::read_file(path) == content;
      },
      kEventDeadline, 100ms);
}

}  // namespace

TEST(FolderEndToEnd, TheSameFolderChosenAgainAfterItLostItsMarkerSyncsAgain) {
  test::TempDir dir{"tolvrane-e2e-folder"};
  const fs::path local = dir.path() / "Tolvrane";
  fs::create_directories(local);
  DriveWorld::Options options;
  options.settings.app_url = "https://app.example.org";
  options.settings.device_name = "poste-e2e";
  options.settings.sync_root = local;
  options.settings.sync_zone = "/Equipe";
  // The folder chooser of "Choisir…" answers the same folder.
  options.dialog_replies = {json::array({local.string()})};
  DriveWorld world(TOLVRANE_EXECUTABLE, options);
  auto& drive = world.drive();
  drive.write_file("Equipe/budget.csv", "a;b\n");
  drive.write_file("Equipe/Réunions/compte rendu.txt", "cr\n");
  world.sign_in();
  ASSERT_TRUE(world.js(kWatchStatus) == true);

  ASSERT_TRUE(wait_for_file(local / "Réunions" / "compte rendu.txt", "cr\n")) << "the first pass did not run";
  ASSERT_TRUE(fs::exists(local / std::string(kRootMarkerName)));

  // The folder comes back empty, marker and all: the passes pause and say why.
  for (const auto& entry : fs::directory_iterator(local)) fs::remove_all(entry.path());
  ASSERT_TRUE(world.click(".topbar-right .btn", "Synchroniser"));
  ASSERT_TRUE(world.wait_for("return (window.__e2e_statuses || []).some(m => m.startsWith('Dossier local introuvable'));"));
  EXPECT_TRUE(fs::exists(drive.root() / "Equipe" / "budget.csv"));

  // The same folder chosen again in Réglages.
  world.click(".nav-item .nav-label", "Réglages");
  ASSERT_TRUE(world.wait_for_args(
      "const b = [...document.querySelectorAll('.settings button')].find(b => b.textContent === arguments[0]);"
      "if (!b || b.disabled) return false; b.click(); return true;",
      json::array({"Choisir…"})));
  ASSERT_TRUE(wait_for_file(local / "budget.csv", "a;b\n"));
  ASSERT_TRUE(wait_for_file(local / "Réunions" / "compte rendu.txt", "cr\n"));
  EXPECT_TRUE(fs::exists(local / std::string(kRootMarkerName)));
  EXPECT_EQ(test::read_file(drive.root() / "Equipe" / "budget.csv"), "a;b\n");
  EXPECT_EQ(test::read_file(drive.root() / "Equipe" / "Réunions" / "compte rendu.txt"), "cr\n");
}

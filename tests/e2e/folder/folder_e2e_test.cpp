// The local folder in the real program, signed in to a real Apache drive: once the passes have
// paused because the folder lost its marker (emptied, as the mount point of a disk not plugged
// in), choosing that same folder again in Réglages syncs it again from scratch, deleting
// nothing on the drive. And a synced file whose name holds a colon: the first pass brings it into
// the sync folder, the details drawer shows that copy, and "Ouvrir" hands the desktop the file in
// the sync folder (not a preview in the cache), so that what the user edits there is what the
// next pass sends.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/desktop.h"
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

// A file:// address as the desktop hands it on, back to its path.
std::string path_of(const std::string& opened) {
  std::string text = opened.rfind("file://", 0) == 0 ? opened.substr(7) : opened;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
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

TEST(SyncedCopyEndToEnd, AFileWithAColonIsShownAndOpenedFromTheSyncFolder) {
  test::TempDir dir{"tolvrane-e2e-copy"};
  const fs::path local = dir.path() / "Tolvrane";
  fs::create_directories(local);
  DriveWorld::Options options = synced_options(local);
  options.settings.sync_zone = "/Equipe";
  // Apache lists no PUT in its Allow header: the user forces the zone writable.
  options.settings.forced_writable = {"/Equipe"};
  options.opener_types = {"text/plain"};
  DriveWorld world(TOLVRANE_EXECUTABLE, options);
  auto& drive = world.drive();
  const std::string name = "réunion 10:30.txt";
  const std::string remote = "/Equipe/" + name;
  drive.write_file("Equipe/" + name, "ordre du jour\n");
  world.sign_in();

  const fs::path copy = local / name;
  ASSERT_TRUE(wait_for_file(copy, "ordre du jour\n")) << "the first pass did not bring the file";

  // The drawer shows the copy in the sync folder.
  ASSERT_TRUE(world.click(".nav-item .nav-label", "Equipe"));
  ASSERT_TRUE(world.wait_for_args(
      "const row = [...document.querySelectorAll('.table-row')].find(r => r.dataset.path === arguments[0]);"
      "const b = row && row.querySelector('button[title=\"Détails\"]');"
      "if (!b) return false; b.click(); return true;",
      json::array({remote})));
  ASSERT_TRUE(world.wait_for("return !!document.querySelector('.drawer .drawer-local') &&"
                             " !document.querySelector('.drawer .drawer-local .spinner');"));
  EXPECT_EQ(world.js("return document.querySelector('.drawer .drawer-local').textContent;"),
            "Synchronisée sur ce poste." + copy.string());
  EXPECT_EQ(world.js("const p = document.querySelector('.drawer .local-path'); return p ? p.textContent : null;"),
            copy.string());

  // "Ouvrir" opens that very file, and fetches nothing into the cache.
  ASSERT_TRUE(world.click(".drawer-actions .btn", "Ouvrir"));
  std::vector<std::string> opened;
  ASSERT_TRUE(wait_for_event([&] { return !(opened = read_lines(world.opened_record())).empty(); }, kEventDeadline, 25ms))
      << "the desktop was asked to open nothing";
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(path_of(opened[0]), copy.string()) << opened[0];
  EXPECT_FALSE(fs::exists(world.home() / "cache" / "com.tolvrane.drive" / "apercu")) << "a preview was fetched";

  // What the user writes there reaches the drive with the next pass.
  test::write_file(copy, "ordre du jour\n1. budget\n");
  ASSERT_TRUE(world.click(".topbar-right .btn", "Synchroniser"));
  EXPECT_TRUE(wait_for_file(drive.root() / "Equipe" / name, "ordre du jour\n1. budget\n"));
}

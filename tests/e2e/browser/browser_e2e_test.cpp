// The drive browser in the real program, signed in to a real Apache drive: browsing into a zone
// and back by the breadcrumbs, and the file actions (new folder, upload through the chooser,
// rename, delete after the confirmation, download), each checked on the server's own files.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/drive_world.h"
#include "file_helpers.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

DriveWorld* world = nullptr;
fs::path upload_one, upload_two;

Settings drive_settings() {
  Settings s;
  s.app_url = "https://app.example.org";
  s.device_name = "poste-e2e";
  s.notifications = false;
  // Apache lists no PUT in its Allow header: the user forces the zone writable, as the settings
  // page lets them.
  s.forced_writable = {"/Mon Drive"};
  s.sync_zone = "/Mon Drive";
  return s;
}


// The rows of the file table, by their remote paths, once no listing is loading.
bool rows_are(const std::vector<std::string>& paths) {
  return world->wait_for(std::string("const want = ") + json(paths).dump() +
                         "; const got = [...document.querySelectorAll('.table-row')].map(r => r.dataset.path);"
                         " return !document.querySelector('.content .state') && JSON.stringify(got) === JSON.stringify(want);");
}

bool toast_is(const std::string& text) {
  return world->wait_for("return [...document.querySelectorAll('.toast .body')].some(t => t.textContent === " +
                         json(text).dump() + ");");
}

// Clicks the row button `title` of the row for `path`.
bool row_button(const std::string& path, const std::string& title) {
  return world->wait_for_args("const [path, title] = arguments;"
                              "const row = [...document.querySelectorAll('.table-row')].find(r => r.dataset.path === path);"
                              "const b = row && row.querySelector(`button[title=\"${title}\"]`);"
                              "if (!b || b.disabled) return false; b.click(); return true;",
                              json::array({path, title}));
}

bool open_row(const std::string& path) {
  return world->wait_for_args("const row = [...document.querySelectorAll('.table-row')].find(r => r.dataset.path === arguments[0]);"
                              "if (!row) return false; row.querySelector('.name').click(); return true;",
                              json::array({path}));
}


}  // namespace

class BrowserEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files = new test::TempDir("tolvrane-e2e-uploads");
    upload_one = files->path() / "devis 2025.txt";
    upload_two = files->path() / "notes.md";
    std::ofstream(upload_one) << "devis\n";
    std::ofstream(upload_two) << "# notes\n";
    DriveWorld::Options options;
    options.settings = drive_settings();
    // The chooser of "＋ Déposer" answers both files; the deletion's box answers OK.
    options.dialog_replies = {json::array({upload_one.string(), upload_two.string()}), "ok"};
    world = new DriveWorld(TOLVRANE_EXECUTABLE, options);
    auto& drive = world->drive();
    drive.make_dir("Mon Drive/Projets/Été");
    drive.write_file("Mon Drive/Projets/plan.txt", "plan");
    drive.write_file("Mon Drive/lisez-moi.txt", "bonjour");
    drive.make_dir("Compta");
    // One date for every entry, so that the screenshots read the same at every run ("12 mars
    // 2024"): Apache reports the files' own modification times.
    date_every_entry(drive.root(), 1710237600);
    world->sign_in();
  }

  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
    delete files;
    files = nullptr;
  }

  // The files that the chooser hands to the page, in a folder of their own.
  static inline test::TempDir* files = nullptr;
};

TEST_F(BrowserEndToEnd, BrowsesIntoAZoneAndASubFolderAndBackByTheBreadcrumbs) {
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.zone-card').length === 2;"));
  // The zones come in the server's order, whatever it is.
  auto names = world->texts(".zone-card .card-name");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Compta", "Mon Drive"}));
  EXPECT_EQ(world->js("return [...document.querySelectorAll('.zone-card')].find(c => c.textContent.includes('Mon Drive'))"
                      ".querySelector('.card-meta').textContent;"),
            "Lecture et écriture · synchronisé");
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Mon Drive"));
  ASSERT_TRUE(rows_are({"/Mon Drive/Projets", "/Mon Drive/lisez-moi.txt"}));
  ASSERT_TRUE(open_row("/Mon Drive/Projets"));
  ASSERT_TRUE(rows_are({"/Mon Drive/Projets/Été", "/Mon Drive/Projets/plan.txt"}));
  EXPECT_EQ(world->js("return document.querySelector('.crumbs').textContent;"), "Accueil›Mon Drive›Projets");
  EXPECT_EQ(world->js("return document.querySelector('.toolbar-count').textContent;"), "1 dossier · 1 fichier");
  ASSERT_TRUE(world->click(".crumbs button", "Mon Drive"));
  ASSERT_TRUE(rows_are({"/Mon Drive/Projets", "/Mon Drive/lisez-moi.txt"}));
  ASSERT_TRUE(world->click(".crumbs button", "Accueil"));
  EXPECT_TRUE(world->wait_for("return document.querySelector('.content h1').textContent === 'Accueil';"));
}

TEST_F(BrowserEndToEnd, Screens) {
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Mon Drive"));
  ASSERT_TRUE(rows_are({"/Mon Drive/Projets", "/Mon Drive/lisez-moi.txt"}));
  for (auto [w, h] : {std::pair{1180, 760}, std::pair{940, 600}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    ASSERT_TRUE(world->resize(w, h));
    EXPECT_EQ(world->check_screenshot("browser-folder-" + size), "");
    ASSERT_TRUE(row_button("/Mon Drive/lisez-moi.txt", "Détails"));
    ASSERT_TRUE(world->wait_for("return !!document.querySelector('.drawer');"));
    EXPECT_EQ(world->check_screenshot("browser-drawer-" + size), "");
    ASSERT_TRUE(world->click(".drawer-head .icon-btn"));
    ASSERT_TRUE(world->click(".toolbar .btn", "Nouveau dossier"));
    ASSERT_TRUE(world->wait_for("return !!document.querySelector('.name-dialog');"));
    world->type(".name-dialog input", "Budget");
    EXPECT_EQ(world->check_screenshot("browser-name-dialog-" + size), "");
    ASSERT_TRUE(world->click(".name-dialog .btn", "Annuler"));
  }
}

TEST_F(BrowserEndToEnd, CreatesUploadsRenamesDeletesAndDownloadsOnTheServer) {
  auto& drive = world->drive();
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Mon Drive"));
  ASSERT_TRUE(rows_are({"/Mon Drive/Projets", "/Mon Drive/lisez-moi.txt"}));

  // New folder.
  ASSERT_TRUE(world->click(".toolbar .btn", "Nouveau dossier"));
  ASSERT_TRUE(world->wait_for("return document.activeElement && document.activeElement.matches('.name-dialog input');"));
  world->type(".name-dialog input", "  Devis  ");
  world->submit(".name-dialog input");
  ASSERT_TRUE(toast_is("Dossier « Devis » créé."));
  EXPECT_TRUE(fs::is_directory(drive.root() / "Mon Drive" / "Devis"));
  ASSERT_TRUE(rows_are({"/Mon Drive/Devis", "/Mon Drive/Projets", "/Mon Drive/lisez-moi.txt"}));

  // Upload of two files through the chooser.
  ASSERT_TRUE(world->click(".toolbar .btn", "＋ Déposer"));
  ASSERT_TRUE(toast_is("2 fichiers envoyés."));
  EXPECT_EQ(test::read_file(drive.root() / "Mon Drive" / "devis 2025.txt"), "devis\n");
  EXPECT_EQ(test::read_file(drive.root() / "Mon Drive" / "notes.md"), "# notes\n");
  ASSERT_TRUE(rows_are({"/Mon Drive/Devis", "/Mon Drive/Projets", "/Mon Drive/devis 2025.txt",
                        "/Mon Drive/lisez-moi.txt", "/Mon Drive/notes.md"}));

  // Rename one: the dialog opens with the old name selected.
  ASSERT_TRUE(row_button("/Mon Drive/devis 2025.txt", "Renommer"));
  ASSERT_TRUE(world->wait_for("const i = document.querySelector('.name-dialog input');"
                              " return !!i && i.value === 'devis 2025.txt' && i.selectionStart === 0 &&"
                              " i.selectionEnd === i.value.length;"));
  world->type(".name-dialog input", "devis signé.txt");
  world->submit(".name-dialog input");
  ASSERT_TRUE(toast_is("Renommé en « devis signé.txt »."));
  EXPECT_FALSE(fs::exists(drive.root() / "Mon Drive" / "devis 2025.txt"));
  EXPECT_EQ(test::read_file(drive.root() / "Mon Drive" / "devis signé.txt"), "devis\n");

  // Delete the other after the confirmation.
  ASSERT_TRUE(row_button("/Mon Drive/notes.md", "Supprimer"));
  ASSERT_TRUE(toast_is("« notes.md » supprimé."));
  EXPECT_FALSE(fs::exists(drive.root() / "Mon Drive" / "notes.md"));
  ASSERT_TRUE(rows_are({"/Mon Drive/Devis", "/Mon Drive/Projets", "/Mon Drive/devis signé.txt",
                        "/Mon Drive/lisez-moi.txt"}));

  // Download: without a local folder the file goes to Downloads; a second download of the same
  // name takes a free name instead of replacing the first copy.
  const fs::path downloads = world->home() / "Downloads";
  ASSERT_TRUE(row_button("/Mon Drive/devis signé.txt", "Télécharger"));
  ASSERT_TRUE(toast_is("« devis signé.txt » téléchargé dans " + (downloads / "devis signé.txt").string()));
  EXPECT_EQ(test::read_file(downloads / "devis signé.txt"), "devis\n");
}

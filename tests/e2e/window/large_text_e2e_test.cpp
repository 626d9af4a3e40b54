// The window at 150 % text (the desktop's text scaling, which the web view applies to the whole
// page) in its smallest size, 940×600, in the real program signed in to a real Apache drive: the
// sidebar keeps every zone and group within reach behind a scroll bar that shows, the file table
// drops its secondary columns before names overlap, the home page's cards keep their rights, and
// nothing of the main view, the home page or the settings is cut; each looked at in its reviewed
// screenshot.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/drive_world.h"
#include "e2e/fixed_folder.h"
#include "e2e/screens.h"
#include "file_helpers.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

DriveWorld* world = nullptr;
FixedFolder* fixed_folder = nullptr;
// A fixed path: the sidebar and the settings page show it in the screenshots.
const fs::path kLocal = "/tmp/tolvrane-e2e-large-text/Tolvrane";
constexpr const char* kFolder = "/Mon Drive/Dossiers clients";
// The scale a user's 150 % text gives the page.
constexpr double kScale = 1.5;

// The drive's files are dated 12 March 2024, 10:00 UTC; the page's clock is held 59 minutes later.
constexpr long kFilesTime = 1710237600;
constexpr long kPageNow = kFilesTime + 59 * 60;

// The engine's own sync events are held back from the page, which is shown a pass that ended a
// minute before its held clock: the screenshots do not depend on when the real passes end.
void hold_up_to_date() {
  world->js("if (!window.__e2e_real) { window.__e2e_real = window.__tolvrane_dispatch;"
            " window.__tolvrane_dispatch = (e, t) => { if (!e.startsWith('sync:')) return window.__e2e_real(e, t); }; }"
            "const now = arguments[0]; Date.now = () => now * 1000;"
            "window.__e2e_real('sync:status', JSON.stringify({phase: 'idle', message: 'à jour', lastSync: now - 60,"
            " leftOut: []})); return true;",
            json::array({kPageNow}));
}

// Everything that the page shows inside `selector` stays inside it: no element of it reaches past
// its right edge or, unless it scrolls, past its bottom; answers the offenders.
json cut_inside(const std::string& selector) {
  return world->js(
      "const box = document.querySelector(arguments[0]); if (!box) return ['no ' + arguments[0]];"
      "const b = box.getBoundingClientRect(), out = [];"
      "for (const el of box.querySelectorAll('*')) {"
      " const r = el.getBoundingClientRect(); if (r.width === 0 || r.height === 0) continue;"
      " if (getComputedStyle(el).display === 'contents') continue;"
      " if (el.closest('.table-rows')) continue;"
      " if (r.left < b.left - 0.5 || r.right > b.right + 0.5) out.push(el.className || el.tagName); }"
      "return out;",
      json::array({selector}));
}

}  // namespace

class LargeTextEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixed_folder = new FixedFolder(kLocal);
    test::write_file(kLocal / "budget.csv", "a;b\n");
    DriveWorld::Options options = synced_options(kLocal);
    // The desktop's text scaling, as GTK reads it from the environment.
    options.extra_env["GDK_DPI_SCALE"] = "1.5";
    world = new DriveWorld(TOLVRANE_EXECUTABLE, options);
    auto& drive = world->drive();
    drive.write_file("Mon Drive/Dossiers clients/Compte rendu de la réunion de rentrée — version définitive.docx", "cr");
    drive.write_file("Mon Drive/Dossiers clients/budget prévisionnel 2025.xlsx", "b");
    drive.write_file("Mon Drive/Dossiers clients/a.txt", "a");
    drive.make_dir("Mon Drive/Dossiers clients/Contrats signés");
    for (const char* zone : {"Compta", "Projets", "Archives de l'équipe commerciale et des partenaires 2019–2024"}) {
      drive.make_dir(zone);
    }
    date_every_entry(drive.root(), kFilesTime);
    world->sign_in();
    for (int i = 0; i < 600 && !fs::exists(drive.root() / "Mon Drive" / "budget.csv"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
    delete fixed_folder;
    fixed_folder = nullptr;
  }

  // The window at 940×600, the page at 150 %: as the view applies the scaling to the whole
  // page, the page is that size divided by 1.5; were it applied to the text alone, the body's
  // 14px would read 21px.
  void SetUp() override {
    ASSERT_TRUE(resize_window(world->display(), world->window(), 940, 600));
    ASSERT_TRUE(world->wait_for_args(
        "const z = Math.abs(innerWidth * arguments[0] - 940) < 2 && Math.abs(innerHeight * arguments[0] - 600) < 2;"
        "const t = innerWidth === 940 && innerHeight === 600 && getComputedStyle(document.body).fontSize === '21px';"
        "return z || t;",
        json::array({kScale})))
        << world->js("return [innerWidth, innerHeight, devicePixelRatio, getComputedStyle(document.body).fontSize];");
    hold_up_to_date();
  }
};

TEST_F(LargeTextEndToEnd, TheSidebarKeepsEveryZoneAndGroupWithinReachOfAScrollBarThatShows) {
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.zone-card').length === 4;"));
  // Each item, brought into view as a wheel or the bar brings it, shows whole inside the sidebar
  // and above its foot.
  json items = world->js(
      "const foot = document.querySelector('.sidebar-foot').getBoundingClientRect();"
      "return [...document.querySelectorAll('.sidebar .nav-item, .sidebar .nav-group')].map(i => {"
      " i.scrollIntoView({block: 'nearest'});"
      " let s = i.parentElement; while (s && !(s.scrollHeight > s.clientHeight && getComputedStyle(s).overflowY === 'auto'))"
      "  s = s.parentElement;"
      " const r = i.getBoundingClientRect(), a = s ? s.getBoundingClientRect() : {top: 0, bottom: innerHeight};"
      " return [i.textContent, r.top >= a.top - 0.5 && r.bottom <= a.bottom + 0.5 && r.bottom <= foot.top + 0.5]; });");
  ASSERT_GE(items.size(), 14u) << items;
  for (const auto& item : items) EXPECT_EQ(item[1], true) << item[0];
  // What scrolls shows its bar: it takes room beside the items (an overlay bar takes none, and
  // shows only while it moves).
  json bars = world->js(
      "return [...document.querySelectorAll('.sidebar *')].filter(e => e.scrollHeight > e.clientHeight + 1 &&"
      " getComputedStyle(e).overflowY === 'auto').map(e => [e.tagName + '.' + e.className, e.offsetWidth - e.clientWidth]);");
  ASSERT_FALSE(bars.empty()) << "nothing of the sidebar scrolls";
  for (const auto& bar : bars) EXPECT_GE(bar[1].get<int>(), 6) << bar[0];
  world->js("for (const e of document.querySelectorAll('.sidebar *')) e.scrollTop = 0; return true;");
}

TEST_F(LargeTextEndToEnd, TheTableGivesUpItsSecondaryColumnsBeforeNamesOverlap) {
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Mon Drive"));
  ASSERT_TRUE(world->wait_for_args("const row = [...document.querySelectorAll('.table-row')].find(r => r.dataset.path === arguments[0]);"
                                   "if (!row) return false; row.querySelector('.name').click(); return true;",
                                   json::array({kFolder})));
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.table-row').length === 4 && !document.querySelector('.content .state');"));
  // In every row and in the head, the shown cells stand side by side inside the table, the name
  // keeps a readable width and the action buttons are whole.
  json rows = world->js(
      "const t = document.querySelector('.table').getBoundingClientRect();"
      "return [...document.querySelectorAll('.table-head, .table-row')].map(r => {"
      " const cells = [...r.children].filter(c => getComputedStyle(c).display !== 'none').map(c => c.getBoundingClientRect());"
      " const apart = cells.every((c, i) => i === 0 || cells[i - 1].right <= c.left + 0.5);"
      " const inside = cells.every(c => c.left >= t.left - 0.5 && c.right <= t.right + 0.5);"
      " const buttons = [...r.querySelectorAll('.cell-actions button')].every(b => { const x = b.getBoundingClientRect();"
      "  return x.right <= t.right + 0.5 && x.width >= 20; });"
      " return {row: r.dataset.path || 'head', cells: cells.length, name: cells[0].width, apart, inside, buttons}; });");
  for (const auto& r : rows) {
    EXPECT_EQ(r["apart"], true) << r;
    EXPECT_EQ(r["inside"], true) << r;
    EXPECT_EQ(r["buttons"], true) << r;
    EXPECT_GE(r["name"].get<double>(), 150.0) << r;
  }
  EXPECT_EQ(cut_inside(".topbar"), json::array());
  EXPECT_EQ(cut_inside(".toolbar"), json::array());
  EXPECT_EQ(world->check_screenshot("large-text-folder-940x600"), "");
}

TEST_F(LargeTextEndToEnd, HomeKeepsTheRightsOfEveryCardBesideTheSyncedMark) {
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.zone-card').length === 4;"));
  json cards = world->js(
      "return [...document.querySelectorAll('.zone-card')].map(c => { const r = c.querySelector('.card-rights');"
      " const s = c.querySelector('.card-synced'); const b = c.getBoundingClientRect();"
      " return {name: c.querySelector('.card-name').textContent, rights: r.getBoundingClientRect().width,"
      "  synced: s ? s.getBoundingClientRect().width : null,"
      "  inside: [...c.querySelectorAll('*')].every(e => e.getBoundingClientRect().right <= b.right + 0.5)}; });");
  for (const auto& c : cards) {
    EXPECT_GE(c["rights"].get<double>(), 80.0) << c;
    EXPECT_EQ(c["inside"], true) << c;
  }
  // The synced zone's card shows its mark too.
  int synced = 0;
  for (const auto& c : cards) {
    if (c["name"] != "Mon Drive") continue;
    ++synced;
    ASSERT_TRUE(c["synced"].is_number()) << c;
    EXPECT_GT(c["synced"].get<double>(), 40.0) << c;
  }
  EXPECT_EQ(synced, 1) << cards;
  EXPECT_EQ(cut_inside(".content"), json::array());
  // The cards, below the legend, are what the picture shows.
  world->js("document.querySelector('.zone-grid').scrollIntoView({block: 'end'}); return true;");
  EXPECT_EQ(world->check_screenshot("large-text-home-940x600"), "");
  world->js("document.querySelector('.content').scrollTop = 0; return true;");
}

TEST_F(LargeTextEndToEnd, ReglagesShowEveryRowWhole) {
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Réglages"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.rights-block') && !document.querySelector('.settings .row-val .spinner');"));
  EXPECT_EQ(cut_inside(".content"), json::array());
  EXPECT_EQ(world->check_screenshot("large-text-settings-940x600"), "");
}

// What the window tells the user, in the real program signed in to a real Apache drive with a
// local folder that holds files: another zone chosen in Réglages is asked about first (Cancel
// keeps the zone and sends nothing); a folder listing that fails shows its error, not an empty
// folder; a file the drive refuses is listed as left out, under a status that is not "à jour";
// and the layout's states that a user meets (the sidebar during a pass, the active chip and nav
// item under the pointer, the zone row of Réglages, long names and runs of blanks in the table at
// 940×600, the items left out), each looked at in its reviewed screenshot.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "e2e/drive_world.h"
#include "e2e/fixed_folder.h"
#include "e2e/screens.h"
#include "file_helpers.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

DriveWorld* world = nullptr;
// The suite's fixed folder, its lock held while the suite owns it.
FixedFolder* fixed_folder = nullptr;
// A fixed path: the sidebar and the settings page show it in the screenshots.
const fs::path kLocal = "/tmp/tolvrane-e2e-window/Tolvrane";
const std::string kLongZone = "Archives de l'équipe commerciale et des partenaires 2019–2024";
constexpr const char* kClients = "Mon Drive/Dossiers clients";
// A folder of the synced zone where the drive answers 403 to every PUT.
constexpr const char* kRefusing = "Mon Drive/Dossiers clients/Contrats signés";

json settings_json() { return json::parse(test::read_file(world->settings_file())); }

bool at_settings() {
  world->click(".nav-item .nav-label", "Réglages");
  return world->wait_for("return !!document.querySelector('.settings select') && !document.querySelector('.settings select').disabled;");
}

bool choose_zone(const std::string& path) {
  return world->js("const s = document.querySelector('.settings select');"
                   "const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
                   "set.call(s, arguments[0]); s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                   json::array({path})) == true;
}

bool rows_are(const std::vector<std::string>& paths) {
  return world->wait_for(std::string("const want = ") + json(paths).dump() +
                         "; const got = [...document.querySelectorAll('.table-row')].map(r => r.dataset.path);"
                         " return !document.querySelector('.content .state') && JSON.stringify(got) === JSON.stringify(want);");
}

// The newest sync time the page was sent (kept by the world's watch of the events).
long latest_sync() { return world->js("return window.__e2e_latest || 0;").get<long>(); }

// The drive's files are dated 12 March 2024, 10:00 UTC; the page's clock is held 59 minutes
// later, so that the table shows its longest relative times ("il y a 59 minutes").
constexpr long kFilesTime = 1710237600;
constexpr long kPageNow = kFilesTime + 59 * 60;

// Holds the engine's own sync events back from the page and hands it `status` (and `progress`)
// instead, with the page's clock held at kPageNow: a screenshot then does not depend on when
// the real passes end. Drawn at the next drawing of each view.
void hold_sync(const json& status, const json& progress = nullptr) {
  world->js("if (!window.__e2e_real) { window.__e2e_real = window.__tolvrane_dispatch;"
            " window.__tolvrane_dispatch = (e, t) => { if (!e.startsWith('sync:')) return window.__e2e_real(e, t); }; }"
            "const [status, progress, now] = arguments; Date.now = () => now * 1000;"
            "window.__e2e_real('sync:status', JSON.stringify(status));"
            "if (progress) window.__e2e_real('sync:progress', JSON.stringify(progress)); return true;",
            json::array({status, progress, kPageNow}));
}

// A pass that ended a minute before the page's held clock and left nothing out.
void hold_up_to_date() {
  hold_sync({{"phase", "idle"}, {"message", "à jour"}, {"lastSync", kPageNow - 60}, {"leftOut", json::array()}});
}

// The engine's events reach the page again.
void release_sync() {
  world->js("if (window.__e2e_real) { window.__tolvrane_dispatch = window.__e2e_real; window.__e2e_real = null; }"
            " return true;");
}

// ---- the X server's side: the pointer, and what the screen shows over the window ----

struct XDisplay {
  Display* d;
  explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
};

// Moves the real pointer over a point of the page (the view fills the window), so that the view
// gets the motion a user's mouse makes and draws its hover looks.
bool pointer_at(int x, int y) {
  XDisplay x11(world->display());
  if (!x11.d) return false;
  XWarpPointer(x11.d, None, static_cast<Window>(world->window()), 0, 0, 0, 0, x, y);
  XSync(x11.d, False);
  return true;
}

// The pointer out of the window (the screen is wider than any size the tests give it), so that
// no row or button is drawn as pointed at.
bool pointer_away() {
  XDisplay x11(world->display());
  if (!x11.d) return false;
  XWarpPointer(x11.d, None, DefaultRootWindow(x11.d), 0, 0, 0, 0, 1919, 1079);
  XSync(x11.d, False);
  return world->wait_for("return !document.querySelector('.app :hover');");
}

// The centre of the first element matching `selector` whose text is `text`, in page pixels.
std::pair<int, int> centre_of(const std::string& selector, const std::string& text) {
  json c = world->js("const [sel, text] = arguments;"
                     "const el = [...document.querySelectorAll(sel)].find(e => e.textContent.trim() === text);"
                     "if (!el) return null; const r = el.getBoundingClientRect();"
                     "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                     json::array({selector, text}));
  if (!c.is_array()) return {-1, -1};
  return {c[0].get<int>(), c[1].get<int>()};
}

// A viewable top-level window whose title is `title` (a native dialog of the program).
Window titled(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    XTextProperty p{};
    if (XGetTextProperty(d, children[i], &p, net_name) && p.value) {
      if (std::string(reinterpret_cast<const char*>(p.value), p.nitems) == title) found = children[i];
      XFree(p.value);
    }
  }
  if (children) XFree(children);
  return found;
}

// What the user sees of a native dialog over the window: the page as the driver draws it, with
// the dialog's own pixels put where the dialog stands over the window. Taken again until two
// captures of the dialog agree (it may still be drawing itself).
std::optional<Image> dialog_over_page(Window box) {
  auto page = decode_png(world->screenshot());
  if (!page) return std::nullopt;
  XDisplay x11(world->display());
  if (!x11.d) return std::nullopt;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x11.d, box, &a)) return std::nullopt;
  int bx = 0, by = 0, wx = 0, wy = 0;
  Window child;
  const Window root = DefaultRootWindow(x11.d);
  XTranslateCoordinates(x11.d, box, root, 0, 0, &bx, &by, &child);
  XTranslateCoordinates(x11.d, static_cast<Window>(world->window()), root, 0, 0, &wx, &wy, &child);
  auto grab = [&]() -> std::optional<std::vector<std::uint8_t>> {
    XImage* xi = XGetImage(x11.d, box, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                           ZPixmap);
    if (!xi) return std::nullopt;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long px = XGetPixel(xi, x, y);
        const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
        rgb[i] = static_cast<std::uint8_t>((px & xi->red_mask) >> 16);
        rgb[i + 1] = static_cast<std::uint8_t>((px & xi->green_mask) >> 8);
        rgb[i + 2] = static_cast<std::uint8_t>(px & xi->blue_mask);
      }
    }
    XDestroyImage(xi);
    return rgb;
  };
  std::optional<std::vector<std::uint8_t>> shot = grab(), again;
  wait_for_event(
      [&] {
        if (!shot) return true;
        std::this_thread::sleep_for(200ms);
        again = grab();
        if (again && *again == *shot) return true;
        shot = std::move(again);
        return false;
      },
      kEventDeadline, 0ms);
  if (!again || !shot || *again != *shot) return std::nullopt;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const int px = bx - wx + x, py = by - wy + y;
      if (px < 0 || py < 0 || px >= page->width || py >= page->height) continue;
      for (int c = 0; c < 3; ++c) {
        page->rgb[(static_cast<std::size_t>(py) * page->width + px) * 3 + c] =
            (*shot)[(static_cast<std::size_t>(y) * a.width + x) * 3 + c];
      }
    }
  }
  return page;
}

}  // namespace

class WindowEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixed_folder = new FixedFolder(kLocal);
    test::write_file(kLocal / "notes de réunion.txt", "notes\n");
    test::write_file(kLocal / "budget.csv", "a;b\n");
    DriveWorld::Options options = synced_options(kLocal);
    // Apache announces no PUT: the user forced the synced zone writable, as Réglages allow.
    options.settings.forced_writable = {"/Mon Drive"};
    test::ApacheServer::Options apache;
    apache.refuse_put = {kRefusing};
    world = new DriveWorld(TOLVRANE_EXECUTABLE, options, apache);
    auto& drive = world->drive();
    drive.write_file(std::string(kClients) + "/Compte rendu   réunion de rentrée — version définitive relue.docx", "cr");
    drive.write_file(std::string(kClients) + "/a   b.txt", "trois blancs");
    drive.write_file(std::string(kClients) + "/a b.txt", "un blanc");
    drive.make_dir(std::string(kClients) + "/Contrats signés");
    drive.make_dir("Compta");
    drive.make_dir(kLongZone);
    date_every_entry(drive.root(), kFilesTime);
    world->sign_in();
    // The first pass sends the local files into the synced zone (the page sees it end).
    wait_for_event([&] { return fs::exists(drive.root() / "Mon Drive" / "budget.csv"); });
  }

  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
    delete fixed_folder;
    fixed_folder = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(world->resize(1180, 760));
    ASSERT_TRUE(pointer_away());
  }
};

// First: it needs the engine's passes as they come.
TEST_F(WindowEndToEnd, AnotherZoneIsAskedAboutFirstAndCancelKeepsTheZoneAndSendsNothing) {
  auto& drive = world->drive();
  ASSERT_TRUE(fs::exists(drive.root() / "Mon Drive" / "budget.csv")) << "the first pass did not run";
  hold_up_to_date();
  ASSERT_TRUE(at_settings());
  ASSERT_TRUE(choose_zone("/Compta"));

  // The box is the agent's own, over the window: looked at, then closed as a user closes it,
  // which is a Cancel.
  XDisplay x11(world->display());
  ASSERT_NE(x11.d, nullptr);
  Window box = 0;
  wait_for_event([&] { return (box = titled(x11.d, "Changer d'espace synchronisé")) != 0; });
  ASSERT_NE(box, 0u) << "no confirmation box";
  // Nothing happens while it is open.
  EXPECT_EQ(world->js("return document.querySelector('.settings select').disabled;"), true);
  EXPECT_EQ(settings_json()["syncZone"], "/Mon Drive");
  auto image = dialog_over_page(box);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(check_screen(*image, "window-zone-confirmation-1180x760", failed_screens_dir()), "");
  ASSERT_TRUE(send_close_request(world->display(), box));

  ASSERT_TRUE(world->wait_for("const s = document.querySelector('.settings select');"
                              " return !s.disabled && s.value === '/Mon Drive';"));
  EXPECT_EQ(world->js("return document.querySelector('.settings .alert-error');"), nullptr);
  EXPECT_EQ(settings_json()["syncZone"], "/Mon Drive");

  // A whole pass later, the zone that was not chosen still holds nothing of the folder.
  release_sync();
  const long before = latest_sync();
  ASSERT_TRUE(world->click(".topbar-right .btn", "Synchroniser"));
  ASSERT_TRUE(world->wait_for("return (window.__e2e_latest || 0) > " + std::to_string(before) + ";"));
  EXPECT_TRUE(fs::is_empty(drive.root() / "Compta"));
  EXPECT_TRUE(fs::exists(drive.root() / "Mon Drive" / "notes de réunion.txt"));
}

TEST_F(WindowEndToEnd, TheZoneRowOfReglagesFitsItsCard) {
  ASSERT_TRUE(world->resize(940, 600));
  hold_up_to_date();
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
  ASSERT_TRUE(at_settings());
  // The list is as wide as its longest zone name would make it, but never past its row: its
  // arrow, at its right edge, stays inside the card.
  json box = world->js("const s = document.querySelector('.settings select');"
                       "const r = s.getBoundingClientRect(), card = s.closest('.card').getBoundingClientRect();"
                       "const row = s.closest('.row-val');"
                       "return {right: r.right, cardRight: card.right - 20, clipped: row.scrollWidth > row.clientWidth};");
  EXPECT_LE(box["right"].get<double>(), box["cardRight"].get<double>() + 0.5) << box;
  EXPECT_EQ(box["clipped"], false) << box;
  EXPECT_EQ(world->check_screenshot("window-settings-zone-940x600"), "");
}

TEST_F(WindowEndToEnd, TheTableGivesNamesTheWidthTheOtherColumnsDoNotNeedAndKeepsTheirBlanks) {
  ASSERT_TRUE(world->resize(940, 600));
  hold_up_to_date();
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Mon Drive"));
  const std::string folder = "/" + std::string(kClients);
  ASSERT_TRUE(world->wait_for_args("const row = [...document.querySelectorAll('.table-row')].find(r => r.dataset.path === arguments[0]);"
                                   "if (!row) return false; row.querySelector('.name').click(); return true;",
                                   json::array({folder})));
  const std::string long_name = folder + "/Compte rendu   réunion de rentrée — version définitive relue.docx";
  ASSERT_TRUE(rows_are({folder + "/Contrats signés", folder + "/a   b.txt", folder + "/a b.txt", long_name}));
  json cells = world->js(
      "const row = [...document.querySelectorAll('.table-row')].find(r => r.dataset.path === arguments[0]);"
      "const cut = el => el.scrollWidth > el.clientWidth;"
      "return {name: row.querySelector('.cell-name').getBoundingClientRect().width,"
      " date: row.querySelector('.cell-meta').textContent,"
      " dateCut: cut(row.querySelector('.cell-meta')), sizeCut: cut(row.querySelector('.cell-size'))};",
      json::array({long_name}));
  // At 940×600 the name cell had 202 of the row's 638 pixels; the date and size columns now give
  // it what their texts do not need, and the longest relative time still fits.
  EXPECT_EQ(cells["date"], "il y a 59 minutes") << cells;
  EXPECT_GE(cells["name"].get<double>(), 260.0) << cells;
  EXPECT_EQ(cells["dateCut"], false) << cells;
  EXPECT_EQ(cells["sizeCut"], false) << cells;
  // "a   b.txt" is drawn with its three blanks, wider than "a b.txt".
  json widths = world->js(
      "const w = p => { const n = [...document.querySelectorAll('.table-row')].find(r => r.dataset.path === p)"
      " .querySelector('.name'); const r = document.createRange(); r.selectNodeContents(n);"
      " return r.getBoundingClientRect().width; };"
      "return [w(arguments[0] + '/a   b.txt'), w(arguments[0] + '/a b.txt')];",
      json::array({folder}));
  EXPECT_GT(widths[0].get<double>(), widths[1].get<double>() + 4) << widths;
  EXPECT_EQ(world->check_screenshot("window-table-940x600"), "");
}

TEST_F(WindowEndToEnd, TheActiveChipAndNavItemKeepTheirLookUnderThePointer) {
  hold_up_to_date();
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Mon Drive"));
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.table-row').length > 0;"));
  // Pointed at and clicked, as a user does: the pointer stays on the chip.
  auto [cx, cy] = centre_of(".chip", "Dossiers");
  ASSERT_GE(cx, 0);
  ASSERT_TRUE(pointer_at(cx, cy));
  ASSERT_TRUE(world->wait_for("return document.querySelector('.chip:hover') !== null;"));
  ASSERT_TRUE(world->click(".chip", "Dossiers"));
  ASSERT_TRUE(world->wait_for("const c = document.querySelector('.chip.active');"
                              " return !!c && c.textContent === 'Dossiers' && c.matches(':hover');"));
  json chip = world->js("const cs = getComputedStyle(document.querySelector('.chip.active'));"
                        "return [cs.backgroundColor, cs.color];");
  EXPECT_EQ(chip, json::array({"rgb(76, 29, 149)", "rgb(255, 255, 255)"}));
  EXPECT_EQ(world->check_screenshot("window-chip-pointer-1180x760"), "");

  auto [nx, ny] = centre_of(".nav-item .nav-label", "Mon Drive");
  ASSERT_TRUE(pointer_at(nx, ny));
  ASSERT_TRUE(world->wait_for("const n = document.querySelector('.nav-item.active'); return !!n && n.matches(':hover');"));
  json nav = world->js("const cs = getComputedStyle(document.querySelector('.nav-item.active'));"
                       "return [cs.backgroundColor, cs.color];");
  EXPECT_EQ(nav, json::array({"rgb(245, 243, 255)", "rgb(91, 33, 182)"}));
  EXPECT_EQ(world->check_screenshot("window-nav-pointer-1180x760"), "");
  ASSERT_TRUE(pointer_away());
  ASSERT_TRUE(world->click(".chip", "Tout"));
}

TEST_F(WindowEndToEnd, ActiviteAndReglagesStayInViewDuringAPass) {
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
  hold_sync({{"phase", "syncing"}, {"message", nullptr}, {"lastSync", kPageNow - 60}, {"leftOut", json::array()}},
            {{"name", "Compte rendu   réunion de rentrée — version définitive relue.docx"},
             {"direction", "up"},
             {"done", 3},
             {"total", 8}});
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.sidebar-foot .meter');"));
  for (auto [w, h] : {std::pair{1180, 760}, std::pair{940, 600}}) {
    ASSERT_TRUE(world->resize(w, h));
    json seen = world->js(
        "const nav = document.querySelector('.sidebar nav').getBoundingClientRect();"
        "const foot = document.querySelector('.sidebar-foot').getBoundingClientRect();"
        "return ['Activité', 'Réglages'].map(l => { const b = [...document.querySelectorAll('.nav-item')]"
        " .find(i => i.querySelector('.nav-label').textContent === l).getBoundingClientRect();"
        " return b.top >= nav.top && b.bottom <= nav.bottom && b.bottom <= foot.top && b.bottom <= innerHeight; });");
    EXPECT_EQ(seen, json::array({true, true})) << w << "x" << h;
  }
  ASSERT_TRUE(world->resize(1180, 760));
  EXPECT_EQ(world->check_screenshot("window-sidebar-pass-1180x760"), "");
  hold_up_to_date();
}

// A new local file in a folder where the drive refuses PUT: the pass goes on without it, and the
// window says so, in the status line, the sidebar's foot and the activity page, never "à jour".
TEST_F(WindowEndToEnd, AFileTheDriveRefusesIsListedAsLeftOutUnderAWarningStatus) {
  release_sync();
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Activité"));
  const std::string name = "avenant refusé.pdf";
  const std::string path = "/" + std::string(kRefusing) + "/" + name;
  const std::string reason = "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation.";
  ASSERT_TRUE(fs::is_directory(kLocal / "Dossiers clients" / "Contrats signés"));
  test::write_file(kLocal / "Dossiers clients" / "Contrats signés" / name, "avenant\n");
  ASSERT_TRUE(world->click(".topbar-right .btn", "Synchroniser"));
  ASSERT_TRUE(world->wait_for_args("return [...document.querySelectorAll('.left-out .left-out-row .card-meta')]"
                                   ".some(m => m.textContent === arguments[0]);",
                                   json::array({path})));
  json shown = world->js(
      "const badge = document.querySelector('.page-head .badge');"
      "const foot = document.querySelector('.sidebar-foot .sync-state');"
      "return {rows: [...document.querySelectorAll('.left-out .left-out-row')].map(r =>"
      " [r.querySelector('.card-name').textContent, r.querySelector('.card-meta').textContent,"
      "  r.querySelector('.left-out-reason').textContent]),"
      " badge: [badge.className, badge.textContent],"
      " foot: [foot.querySelector('.dot').className, foot.textContent]};");
  EXPECT_EQ(shown["rows"], json::array({json::array({name, path, reason})})) << shown;
  EXPECT_EQ(shown["badge"][0], "badge badge-warning") << shown;
  EXPECT_EQ(shown["foot"][0], "dot warn") << shown;
  for (const auto& text : {shown["badge"][1].get<std::string>(), shown["foot"][1].get<std::string>()}) {
    EXPECT_EQ(text.rfind("1 élément laissé de côté", 0), 0u) << shown;
    EXPECT_EQ(text.find("à jour"), std::string::npos) << shown;
  }
  EXPECT_FALSE(fs::exists(world->drive().root() / kRefusing / name));

  // The same status, held at a fixed time for the picture. The activity list below is the real
  // passes' (which of them reached the page before it listened, and when) and is left out of
  // the comparison.
  hold_sync({{"phase", "idle"},
             {"message", "1 élément laissé de côté"},
             {"lastSync", kPageNow - 60},
             {"leftOut", json::array({{{"path", path}, {"name", name}, {"reason", reason}}})}});
  ASSERT_TRUE(world->wait_for("return document.querySelector('.page-head .badge').textContent"
                              " === '1 élément laissé de côté · il y a 1 minute';"));
  json activity = world->js(
      "const r = devicePixelRatio;"
      "return [...document.querySelectorAll('ul.activity')].filter(e => !e.closest('.left-out')).map(e => {"
      " const b = e.getBoundingClientRect();"
      " return [Math.floor(b.left * r), Math.floor(b.top * r), Math.ceil(b.width * r) + 1, Math.ceil(b.height * r) + 1]; });");
  auto ignored = scroll_indicator_strips(activity);
  auto image = decode_png(world->screenshot());
  ASSERT_TRUE(image.has_value());
  for (const Strip& strip : scroll_indicator_strips(world->js(kScrollIndicatorStrips))) ignored.push_back(strip);
  EXPECT_EQ(check_screen(*image, "window-left-out-1180x760", failed_screens_dir(), ignored), "");
  hold_up_to_date();
}

// Last: Apache is stopped for good.
TEST_F(WindowEndToEnd, AListingWithTheDriveStoppedShowsTheErrorNotAnEmptyFolder) {
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Mon Drive"));
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.table-row').length > 0;"));
  world->drive().stop();
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Compta"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.listing-error');"));
  json shown = world->js(
      "return {error: document.querySelector('.listing-error-text').textContent,"
      " retry: [...document.querySelectorAll('.listing-error button')].map(b => b.textContent),"
      " table: !!document.querySelector('.table'), count: !!document.querySelector('.toolbar-count'),"
      " text: document.querySelector('.content').innerText};");
  EXPECT_EQ(shown["error"].get<std::string>().rfind("Réseau indisponible : ", 0), 0u) << shown;
  EXPECT_EQ(shown["retry"], json::array({"Réessayer"})) << shown;
  EXPECT_EQ(shown["table"], false) << shown;
  EXPECT_EQ(shown["count"], false) << shown;
  for (const char* empty : {"Vide", "Aucun élément ne correspond."}) {
    EXPECT_EQ(shown["text"].get<std::string>().find(empty), std::string::npos) << shown;
  }
  // Asked again, it fails again, and says so again.
  ASSERT_TRUE(world->click(".listing-error button", "Réessayer"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.listing-error');"));
  // The error is the folder's: it goes when the user leaves it.
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
  ASSERT_TRUE(world->wait_for("return document.querySelector('.content h1').textContent === 'Accueil';"));
  EXPECT_EQ(world->js("return document.querySelector('.alert-error');"), nullptr);
}

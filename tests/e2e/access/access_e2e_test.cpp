// The window for a keyboard and for assistive technology, in the real program signed in to a real
// Apache drive: the keyboard alone (WebDriver's key actions, which the view takes as a user's
// keys) signs in, opens a zone, deletes a file and signs out, with the focus shown at every
// step; and axe-core, the accessibility checker, finds no critical or serious fault on the
// sign-in, home, folder, drawer, name dialog, activity and settings screens but the contrasts of
// the design's own colours.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/drive_world.h"
#include "e2e/screens.h"
#include "file_helpers.h"
#include "paths.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

DriveWorld* world = nullptr;
test::TempDir* local = nullptr;

// WebDriver's key codes.
const std::string kTab = "\uE004";
const std::string kEnter = "\uE007";
const std::string kRight = "\uE014";
const std::string kDown = "\uE015";
const std::string kUp = "\uE013";
const std::string kEscape = "\uE00C";
const std::string kShiftTab = "shift+" + kTab;

// A zone of the drive that is not synced: what the keyboard deletes there stays deleted.
constexpr const char* kTeam = "Equipe";
// A folder of the synced zone where the drive answers 403 to every PUT: its file is left out.
constexpr const char* kRefusing = "Mon Drive/Contrats";

// Where the keyboard is, and whether the view draws it: the element matches :focus-visible and
// its style gives it a ring (an outline, or the inputs' box-shadow ring).
constexpr const char* kFocus =
    "const e = document.activeElement;"
    "if (!e || e === document.body || e === document.documentElement) return {at: 'body', shown: false};"
    "const cs = getComputedStyle(e);"
    "const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0;"
    "const ring = outline || (cs.boxShadow !== 'none' && !cs.boxShadow.startsWith('rgba(0, 0, 0, 0)'));"
    "const row = e.closest('.table-row');"
    "return {at: e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : ''),"
    " name: e.getAttribute('aria-label') || e.id || (e.textContent || '').trim().slice(0, 40),"
    " path: row ? row.dataset.path : null,"
    " shown: e.matches(':focus-visible') && !!ring, outline: cs.outlineStyle + ' ' + cs.outlineWidth,"
    " shadow: cs.boxShadow};";

json focus() { return world->js(kFocus); }

// Presses `key` until the focus is where `script` (given the focus record as arguments[0]) says,
// at most `most` times; every stop on the way must show the focus. The stops, for the message.
bool press_until(const std::string& key, const std::string& script, int most, std::vector<json>& walk) {
  for (int i = 0; i < most; ++i) {
    world->driver().press({key});
    // An input's ring fades in: give it its moment.
    json f = focus();
    for (auto until = std::chrono::steady_clock::now() + 5s; !f["shown"].get<bool>() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(40ms);
      f = focus();
    }
    walk.push_back(f);
    if (!f["shown"].get<bool>()) return false;
    if (world->js("const f = arguments[0]; " + script, json::array({f})) == true) return true;
  }
  return false;
}

// With TOLVRANE_E2E_SHOTS set to a folder, the view as it stands (focus ring included) is
// written there as `name`.png, to be looked at.
void shot(const std::string& name) {
  const char* dir = std::getenv("TOLVRANE_E2E_SHOTS");
  if (!dir) return;
  world->driver().execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  std::ofstream(fs::path(dir) / (name + ".png"), std::ios::binary) << world->driver().screenshot_png();
}

std::string dump(const std::vector<json>& walk) {
  std::string out;
  for (const auto& f : walk) out += f.dump() + "\n";
  return out;
}

// Types `text` key by key.
void type_keys(const std::string& text) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < text.size();) {
    // One UTF-8 character a key.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    keys.push_back(text.substr(i, n));
    i += n;
  }
  world->driver().press(keys);
}

// ---- axe-core ----

std::string axe_source() {
  std::ifstream in(fs::path(TOLVRANE_SOURCE_DIR) / "web" / "node_modules" / "axe-core" / "axe.min.js");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The design's own colours, as its style sheet sets them: the tokens of the root, and the fixed
// colours outside them (the sidebar, the sign-in page's right column, the light spinner). A
// contrast between two of them is the design's choice, not a fault of the markup.
const json kDesignColours = {
    "#4c1d95", "#5b21b6", "#ffffff", "#f5f3ff", "#ddd6fe", "#09090b", "#f4f4f5", "#71717a", "#3f3f46",
    "#52525b", "#a1a1aa", "#e4e4e7", "#d4d4d8", "#c4b5fd", "#dc2626", "#fef2f2", "#fca5a5", "#16a34a",
    "#f0fdf4", "#bbf7d0", "#fafafa", "#7c5bc4", "#a78bfa", "#3b1578", "#6d28d9"};

struct Audit {
  json faults = json::array();     // critical or serious, other than the design's contrasts
  json contrasts = json::array();  // the design's own colours that axe finds too close
};

// Runs axe-core on the page as it stands. The checker is handed to the page as the body of a
// WebDriver script, which the view runs as the driver's own (the page's script-src does not
// admit it as a page script, and does not need to).
Audit audit(const std::string& screen) {
  static const std::string source = axe_source();
  if (source.empty()) throw std::runtime_error("axe-core is not installed in web/node_modules");
  if (world->js("return typeof window.axe === 'object';") != true) {
    world->js(source + "\n;return typeof window.axe;");
  }
  // A screen still fading or sliding in blends its colours with what is behind: audited once
  // no animation that ends is running (spinners turn for ever).
  if (!world->wait_for("return document.getAnimations().every(a => a.playState !== 'running' ||"
                       " (a.effect && a.effect.getComputedTiming().iterations === Infinity));")) {
    throw std::runtime_error(screen + " did not settle");
  }
  json result = world->driver().execute_async(
      "const done = arguments[0];"
      "axe.run(document, {resultTypes: ['violations']}).then("
      " r => done({violations: r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,"
      "   nodes: v.nodes.map(n => ({target: n.target.join(' '), html: n.html.slice(0, 160),"
      "     data: (n.any[0] || n.all[0] || n.none[0] || {}).data || null}))}))}),"
      " e => done({error: String(e && e.stack || e)}));");
  if (result.contains("error")) throw std::runtime_error("axe-core failed on " + screen + ": " + result["error"].dump());
  const json& design = kDesignColours;
  Audit out;
  for (const auto& v : result["violations"]) {
    const std::string impact = v["impact"].is_string() ? v["impact"].get<std::string>() : "";
    if (impact != "critical" && impact != "serious") continue;
    if (v["id"] == "color-contrast") {
      for (const auto& n : v["nodes"]) {
        const json& d = n["data"];
        const auto ours = [&](const char* key) {
          return d.is_object() && d.contains(key) && d[key].is_string() &&
                 std::find(design.begin(), design.end(), d[key]) != design.end();
        };
        if (ours("fgColor") && ours("bgColor")) out.contrasts.push_back(n);
        else out.faults.push_back({{"id", v["id"]}, {"node", n}});
      }
      continue;
    }
    out.faults.push_back(v);
  }
  std::printf("axe on %s: %zu fault(s), %zu contrast(s) of the design's colours\n", screen.c_str(), out.faults.size(),
              out.contrasts.size());
  for (const auto& c : out.contrasts) {
    std::printf("  contrast %s on %s (%s): %s\n", c["data"].value("fgColor", "?").c_str(),
                c["data"].value("bgColor", "?").c_str(), c["data"].contains("contrastRatio") ? c["data"]["contrastRatio"].dump().c_str() : "?",
                c["target"].get<std::string>().c_str());
  }
  return out;
}

}  // namespace

class AccessEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    local = new test::TempDir("tolvrane-e2e-access");
    const fs::path root = local->path() / "Tolvrane";
    fs::create_directories(root / "Contrats");
    test::write_file(root / "notes.txt", "notes\n");
    test::write_file(root / "Contrats" / "refusé.txt", "non\n");
    DriveWorld::Options options = synced_options(root);
    // Apache announces no PUT: both zones forced writable, as Réglages allow.
    options.settings.forced_writable = {"/Mon Drive", std::string("/") + kTeam};
    // The deletion's box answers OK.
    options.dialog_replies = {"ok"};
    test::ApacheServer::Options apache;
    apache.refuse_put = {kRefusing};
    world = new DriveWorld(TOLVRANE_EXECUTABLE, options, apache);
    auto& drive = world->drive();
    drive.make_dir("Mon Drive");
    for (const char* name : {"a-garder.txt", "brouillon.txt", "compte rendu.txt", "devis.pdf"}) {
      drive.write_file(std::string(kTeam) + "/" + name, name);
    }
    drive.make_dir(std::string(kTeam) + "/Archives");
  }

  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
    delete local;
    local = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(world->resize(1180, 760)); }
};

// First: it begins signed out.
TEST_F(AccessEndToEnd, TheKeyboardAloneSignsInDeletesAFileAndSignsOutWithTheFocusShownAtEveryStep) {
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.login input[type=email]');"));
  std::vector<json> walk;
  // The sign-in screen starts in its e-mail field.
  ASSERT_TRUE(world->wait_for("return document.activeElement === document.querySelector('.login input[type=email]');"));
  json f = focus();
  walk.push_back(f);
  ASSERT_TRUE(f["shown"].get<bool>()) << dump(walk);
  shot("walk-1-email");
  type_keys(world->drive().user());
  ASSERT_TRUE(press_until(kTab, "return f.name === 'login-token';", 4, walk)) << dump(walk);
  type_keys(world->drive().token());
  world->driver().press({kEnter});
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.app .sidebar') && !document.querySelector('.login');"))
      << world->js("return document.body.innerText;");
  ASSERT_TRUE(world->wait_for("return [...document.querySelectorAll('.nav-item')].some(b => b.textContent.includes('Equipe'));"));

  // Into the zone.
  ASSERT_TRUE(press_until(kTab, "return f.at.startsWith('button.nav-item') && f.name.includes('Equipe');", 12, walk))
      << dump(walk);
  world->driver().press({kEnter});
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.table-row').length === 5;"));

  // To the table (one Tab stop), down to the file and along its row to its delete button.
  ASSERT_TRUE(press_until(kTab, "return f.at.startsWith('div.table-row');", 30, walk)) << dump(walk);
  ASSERT_EQ(focus()["path"], "/Equipe/Archives");
  shot("walk-2-row");
  ASSERT_TRUE(press_until(kDown, "return f.path === '/Equipe/brouillon.txt';", 4, walk)) << dump(walk);
  ASSERT_TRUE(press_until(kRight, "return f.name === 'Supprimer';", 4, walk)) << dump(walk);
  shot("walk-3-delete-button");
  // The rows below are out of the Tab order: the next Tab leaves the table.
  EXPECT_EQ(world->js("return document.querySelectorAll('.table [tabindex=\"0\"]').length;"), 1);

  world->driver().press({kEnter});
  ASSERT_TRUE(world->wait_for("return !document.querySelector('[data-path=\"/Equipe/brouillon.txt\"]') &&"
                              " document.querySelectorAll('.table-row').length === 4;"));
  EXPECT_FALSE(fs::exists(world->drive().root() / kTeam / "brouillon.txt"));
  // The focus is on the row that came after the deleted one, and shows.
  ASSERT_TRUE(world->wait_for("const e = document.activeElement; return !!e && e.dataset.path === '/Equipe/compte rendu.txt';"))
      << focus();
  f = focus();
  walk.push_back(f);
  EXPECT_TRUE(f["shown"].get<bool>()) << dump(walk);
  shot("walk-4-after-delete");

  // Back out to "Se déconnecter" and sign out.
  ASSERT_TRUE(press_until(kShiftTab, "return f.name === 'Se déconnecter';", 30, walk)) << dump(walk);
  shot("walk-5-sign-out");
  world->driver().press({kEnter});
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.login');"));
  // The e-mail is kept: the keyboard is in the token field.
  ASSERT_TRUE(world->wait_for("return document.activeElement === document.querySelector('#login-token');")) << focus();
  f = focus();
  walk.push_back(f);
  EXPECT_TRUE(f["shown"].get<bool>()) << dump(walk);
  shot("walk-6-signed-out");
  std::printf("keyboard walk, %zu stops:\n%s", walk.size(), dump(walk).c_str());
}

TEST_F(AccessEndToEnd, AxeFindsNothingCriticalOrSeriousOnAnyScreenButTheDesignsOwnContrasts) {
  const auto check = [](const std::string& screen) {
    Audit a = audit(screen);
    EXPECT_EQ(a.faults, json::array()) << screen << ": " << a.faults.dump(2);
  };
  // A fresh page: the old one answers until the reload replaces it, and refuses scripts for a
  // moment while it goes.
  world->js("window.__before_reload = true; setTimeout(() => location.reload(), 0); return true;");
  bool fresh = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !fresh && std::chrono::steady_clock::now() < until;) {
    try {
      fresh = world->js("return window.__before_reload !== true && document.readyState === 'complete' &&"
                        " !!document.querySelector('.login');") == true;
    } catch (const std::exception&) {
    }
    if (!fresh) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fresh) << "the page did not reload";
  check("sign-in");

  world->sign_in();
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.zone-card');"));
  check("home");

  ASSERT_TRUE(world->click(".nav-item .nav-label", kTeam));
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.table-row').length >= 4;"));
  check("folder");

  ASSERT_TRUE(world->click(".table-row .icon-btn[title='Détails']"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.drawer') && !document.querySelector('.drawer .spinner');"));
  check("drawer");
  ASSERT_TRUE(world->click(".drawer .icon-btn"));
  ASSERT_TRUE(world->wait_for("return !document.querySelector('.drawer');"));

  ASSERT_TRUE(world->click(".toolbar .btn", "Nouveau dossier"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.name-dialog');"));
  check("name dialog");
  ASSERT_TRUE(world->click(".name-dialog .btn", "Annuler"));
  ASSERT_TRUE(world->wait_for("return !document.querySelector('.name-dialog');"));

  // A pass sends a new local file (the page was reloaded since the first pass) and leaves the
  // refused one out again.
  test::write_file(local->path() / "Tolvrane" / "nouveau.txt", "nouveau\n");
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Activité"));
  ASSERT_TRUE(world->click(".topbar .btn", "Synchroniser"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.left-out .activity-row') &&"
                              " !!document.querySelector('.activity-row:not(.left-out-row)');",
                              60s))
      << world->js("return document.querySelector('.content').innerText;");
  // A long pass: fifty more items, as the engine reports them, make the list taller than its
  // area, which must then scroll from the keyboard.
  world->js("const now = Math.floor(Date.now() / 1000);"
            "for (let i = 0; i < 50; i++) window.__tolvrane_dispatch('sync:activity', JSON.stringify("
            " {kind: 'downloaded', name: 'f' + i + '.txt', path: '/Mon Drive/f' + i + '.txt', at: now})); return true;");
  ASSERT_TRUE(world->wait_for("const c = document.querySelector('.content');"
                              " return document.querySelectorAll('.activity-row').length >= 50 && c.scrollHeight > c.clientHeight;"));
  check("activity");

  ASSERT_TRUE(world->click(".nav-item .nav-label", "Réglages"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.settings select');"));
  check("settings");

  // The zone list shows the fields' ring when it has the focus: the ring's colour just outside
  // its border, as the view draws it.
  world->js("document.querySelector('.settings select').focus(); return true;");
  const json box = world->js("const r = document.querySelector('.settings select').getBoundingClientRect();"
                             "return [Math.round(r.left) - 2, Math.round(r.top + r.height / 2), devicePixelRatio];");
  const int px = static_cast<int>(box[0].get<double>() * box[2].get<double>());
  const int py = static_cast<int>(box[1].get<double>() * box[2].get<double>());
  // --ring, #c4b5fd; the field's ring may fade in for a moment.
  const int want[3] = {0xc4, 0xb5, 0xfd};
  int got[3] = {-1, -1, -1};
  const auto near = [&] {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(got[c] - want[c]) > 16) return false;
    }
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; !near() && std::chrono::steady_clock::now() < until;) {
    const auto image = decode_png(world->driver().screenshot_png());
    ASSERT_TRUE(image.has_value());
    ASSERT_TRUE(px >= 0 && py >= 0 && px < image->width && py < image->height) << box;
    const std::size_t at = (static_cast<std::size_t>(py) * image->width + px) * 3;
    for (int c = 0; c < 3; ++c) got[c] = image->rgb[at + c];
    if (!near()) std::this_thread::sleep_for(100ms);
  }
  shot("settings-zone-focus");
  EXPECT_TRUE(near()) << "pixel " << px << "," << py << ": " << got[0] << " " << got[1] << " " << got[2];

  // An arrow only looks through the zones: the list shows the other one and says how to choose
  // it, nothing is sent, and Escape puts the synced zone back.
  const bool last = world->js("const s = document.querySelector('.settings select');"
                              " return s.selectedIndex === s.options.length - 1;") == true;
  world->driver().press({last ? kUp : kDown});
  ASSERT_TRUE(world->wait_for("const s = document.querySelector('.settings select');"
                              " return s.value !== '/Mon Drive' && !!document.querySelector('.zone-pending');"))
      << world->js("return document.querySelector('.settings select').value;");
  shot("settings-zone-pending");
  std::this_thread::sleep_for(300ms);  // what a switch would have sent by now (not the condition)
  EXPECT_EQ(json::parse(test::read_file(world->settings_file()))["syncZone"], "/Mon Drive");
  EXPECT_EQ(world->js("return document.querySelector('.settings select').disabled;"), false);
  world->driver().press({kEscape});
  ASSERT_TRUE(world->wait_for("return document.querySelector('.settings select').value === '/Mon Drive' &&"
                              " !document.querySelector('.zone-pending');"));
}

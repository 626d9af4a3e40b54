// The page in the real program under a private X server, through WebKitWebDriver: it boots to
// the sign-in screen, loads its fonts, draws the design's tokens and sizes, never scrolls the
// window, and looks like its reviewed screenshots.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "assets/assets.h"
#include "apache_server.h"
#include "config/settings.h"
#include "e2e/harness.h"
#include "paths.h"
#include "e2e/screens.h"
#include "private_keyring.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;

namespace {

constexpr const char* kTitle = "Tolvrane Drive";

Settings signed_out_settings() {
  Settings s;
  s.webdav_url = "http://127.0.0.1:9/dav";
  s.app_url = "https://app.example.org";
  s.device_name = "poste-e2e";
  s.notifications = false;
  return s;
}

struct World {
  test::TempDir home{"tolvrane-e2e-page"};
  std::unique_ptr<test::ApacheServer> dav;
  std::unique_ptr<test::PrivateKeyring> keyring;
  std::unique_ptr<XServer> x;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<WebDriver> driver;
  unsigned long window = 0;
};

World* world = nullptr;

}  // namespace

// The program started once per suite through the driver, with the settings given; the helpers
// speak to whichever world is running.
class PageFixture : public ::testing::Test {
 protected:
  // `sign_in`: a real drive (Apache on loopback) and a real Secret Service (a private keyring),
  // so that a token sign-in runs end to end.
  static void start(bool sign_in) {
    world = new World();
    Env env = base_env(world->home.path());
    // One zone and one clock for every run: the images do not depend on the machine's.
    env["TZ"] = "UTC";
    Settings settings = signed_out_settings();
    if (sign_in) {
      world->dav = std::make_unique<test::ApacheServer>();
      settings.webdav_url = world->dav->start();
      world->keyring = std::make_unique<test::PrivateKeyring>();
    }
    const auto config = world->home.path() / "config" / "com.tolvrane.drive";
    std::filesystem::create_directories(config);
    std::ofstream(config / "settings.json") << format_settings(settings);

    world->x = std::make_unique<XServer>();
    env["DISPLAY"] = world->x->display();
    if (world->keyring) {
      env["DBUS_SESSION_BUS_ADDRESS"] = world->keyring->bus_address();
    } else {
      world->bus = std::make_unique<SessionBus>();
      env["DBUS_SESSION_BUS_ADDRESS"] = world->bus->address();
    }
    world->driver = std::make_unique<WebDriver>(env, world->home.path() / "webdriver.log");
    world->driver->new_session(TOLVRANE_EXECUTABLE, {"--automation"});
    wait_for_event([] {
      if (auto w = find_window(world->x->display(), kTitle)) world->window = w->id;
      return world->window != 0;
    });
  }

  static void stop() {
    if (world && world->driver) world->driver->delete_session();
    if (world && world->x) {
      if (auto w = find_window(world->x->display(), kTitle); w && w->pid > 0) ::kill(static_cast<pid_t>(w->pid), SIGKILL);
    }
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(world->window, 0u) << "the program's window did not appear";
    resize(1180, 760);
  }

  static WebDriver& driver() { return *world->driver; }

  // Polls a script until it answers true (false after the deadline).
  static bool wait_for(const std::string& script) {
    return wait_for_event([&] {
      try {
        return driver().execute(script) == true;
      } catch (const std::exception&) {
        return false;  // a page being replaced refuses scripts for a moment
      }
    });
  }

  // A fresh page: the sign-in screen's state starts again.
  static void reload(const std::string& screen = ".login") {
    // The old page answers too until the reload replaces it: wait for the new one.
    driver().execute("window.__before_reload = true; setTimeout(() => location.reload(), 0); return true;");
    ASSERT_TRUE(wait_for("return window.__before_reload !== true;")) << "the page did not reload";
    ASSERT_TRUE(wait_for("return document.readyState === 'complete' && !!document.querySelector('" + screen + "');"))
        << "the page did not reach " << screen;
  }

  // Types into an input as a user would (React follows the input event).
  static void type(const std::string& selector, const std::string& text) {
    driver().execute(
        "const [sel, text] = arguments; const input = document.querySelector(sel);"
        "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
        "set.call(input, text); input.dispatchEvent(new Event('input', {bubbles: true})); return true;",
        json::array({selector, text}));
  }

  static json scroll_probe() {
    return driver().execute(
        "const e = document.scrollingElement;"
        "for (const el of document.querySelectorAll('button, input')) el.focus();"
        "window.scrollTo(0, 10000);"
        "return {sx: scrollX, sy: scrollY, overflowY: e.scrollHeight - innerHeight, overflowX: e.scrollWidth - innerWidth};");
  }

  static void resize(int width, int height) {
    ASSERT_TRUE(resize_window(world->x->display(), world->window, width, height));
    ASSERT_TRUE(wait_for("return innerWidth === " + std::to_string(width) + " && innerHeight === " +
                         std::to_string(height) + ";"))
        << "the page did not take the size " << width << "x" << height;
  }

  static json fonts_ready() {
    return driver().execute_async("const done = arguments[0]; document.fonts.ready.then(() => done(true));");
  }

  static void expect_screen(const std::string& name) {
    ASSERT_EQ(driver().execute(kStillScript), true);
    fonts_ready();
    // No animation left, two frames painted, and then the view's image once two captures a
    // moment apart agree: on a loaded machine a capture can still show an earlier frame.
    ASSERT_TRUE(wait_for("return document.getAnimations().length === 0;"));
    driver().execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    std::string png = driver().screenshot_png(), previous;
    wait_for_event(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          previous = std::move(png);
          png = driver().screenshot_png();
          return png == previous;
        },
        kEventDeadline, std::chrono::milliseconds(0));
    auto image = decode_png(png);
    ASSERT_TRUE(image.has_value()) << "the driver took no screenshot";
    const std::string verdict =
        check_screen(*image, name, failed_screens_dir(), scroll_indicator_strips(driver().execute(kScrollIndicatorStrips)));
    EXPECT_EQ(verdict, "");
  }
};

// Signed out, no drive: what the sign-in screen looks like and does before any command answers.
class PageEndToEnd : public PageFixture {
 protected:
  static void SetUpTestSuite() { start(false); }
  static void TearDownTestSuite() { stop(); }
  void SetUp() override {
    PageFixture::SetUp();
    reload();
  }
};

TEST_F(PageEndToEnd, BootsToTheSignInScreenWithTheFontsLoaded) {
  json page = driver().execute(
      "return {heading: document.querySelector('.login-body h1').textContent,"
      " email: document.querySelector('input[type=email]').value,"
      " boot: !!document.querySelector('.boot')};");
  EXPECT_EQ(page["heading"], "Bon retour") << page;
  EXPECT_EQ(page["email"], "") << page;
  EXPECT_EQ(page["boot"], false) << page;

  ASSERT_EQ(fonts_ready(), true);
  json fonts = driver().execute(
      "return {checks: ['400 14px Montserrat', '500 13.5px Montserrat', '600 14px Montserrat', '700 30px Montserrat']"
      "   .map(f => document.fonts.check(f)),"
      " faces: [...document.fonts].map(f => ({family: f.family, weight: f.weight, status: f.status,"
      "   range: f.unicodeRange}))};");
  for (const auto& c : fonts["checks"]) EXPECT_EQ(c, true) << fonts;
  // The two faces in their order, with their ranges as the browser reads them back: the Latin
  // face is in use, the Latin Extended one is fetched only for a character of its range.
  const json want = json::parse(R"json([
    {"family": "Montserrat", "weight": "400 700", "status": "loaded",
     "range": "U+0-ff, U+131, U+152-153, U+2bb-2bc, U+2c6, U+2da, U+2dc, U+304, U+308, U+329, U+2000-206f, U+20ac, U+2122, U+2191, U+2193, U+2212, U+2215, U+feff, U+fffd"},
    {"family": "Montserrat", "weight": "400 700", "status": "unloaded",
     "range": "U+100-2ba, U+2bd-2c5, U+2c7-2cc, U+2ce-2d7, U+2dd-2ff, U+304, U+308, U+329, U+1d00-1dbf, U+1e00-1e9f, U+1ef2-1eff, U+2020, U+20a0-20ab, U+20ad-20c0, U+2113, U+2c60-2c7f, U+a720-a7ff"}
  ])json");
  EXPECT_EQ(fonts["faces"], want) << fonts;
}

TEST_F(PageEndToEnd, ComputedStylesFollowTheDesign) {
  // [selector, property, expected computed value]; "--" properties are read on the root.
  const json table = json::parse(R"json([
    [":root", "--primary", "#4c1d95"], [":root", "--primary-hover", "#5b21b6"],
    [":root", "--primary-fg", "#ffffff"], [":root", "--primary-subtle", "#f5f3ff"],
    [":root", "--primary-subtle-border", "#ddd6fe"], [":root", "--primary-subtle-fg", "#5b21b6"],
    [":root", "--background", "#ffffff"], [":root", "--foreground", "#09090b"],
    [":root", "--card", "#ffffff"], [":root", "--muted", "#f4f4f5"],
    [":root", "--muted-foreground", "#71717a"], [":root", "--secondary-foreground", "#3f3f46"],
    [":root", "--subtle-foreground", "#52525b"], [":root", "--faint-foreground", "#a1a1aa"],
    [":root", "--border", "#e4e4e7"], [":root", "--input", "#d4d4d8"], [":root", "--ring", "#c4b5fd"],
    [":root", "--destructive", "#dc2626"], [":root", "--destructive-subtle", "#fef2f2"],
    [":root", "--destructive-border", "#fca5a5"], [":root", "--success", "#16a34a"],
    [":root", "--success-subtle", "#f0fdf4"], [":root", "--success-border", "#bbf7d0"],
    [":root", "--radius", "8px"], [":root", "--radius-sm", "6px"], [":root", "--radius-lg", "10px"],
    ["body", "font-family", "Montserrat, system-ui, sans-serif"], ["body", "font-size", "14px"],
    ["body", "line-height", "21px"], ["body", "overflow-y", "hidden"], ["body", "overflow-x", "hidden"],
    ["body", "color", "rgb(9, 9, 11)"], ["body", "background-color", "rgb(255, 255, 255)"],
    ["body", "-webkit-user-select", "none"], ["body", "margin-top", "0px"],
    [".login-brand .brand-mark", "height", "26px"], [".login-brand .brand-mark", "color", "rgb(76, 29, 149)"],
    [".login-brand .brand-word", "font-size", "19px"], [".login-brand .brand-word", "font-weight", "700"],
    [".brand-word b", "color", "rgb(76, 29, 149)"],
    [".login-left", "padding-top", "44px"], [".login-left", "padding-left", "56px"],
    [".login-body", "max-width", "392px"], [".login-body", "padding-top", "32px"],
    [".login-body h1", "font-size", "30px"], [".login-body h1", "font-weight", "700"],
    [".login-body h1", "line-height", "33px"], [".login-body h1", "letter-spacing", "-0.6px"],
    [".login-sub", "font-size", "14.5px"], [".login-sub", "color", "rgb(82, 82, 91)"],
    [".login-sub", "margin-bottom", "28px"],
    [".login-providers .btn", "height", "42px"], [".login-providers .btn", "border-top-color", "rgb(212, 212, 216)"],
    [".login-providers .btn", "font-size", "13.5px"], [".login-providers .btn", "font-weight", "500"],
    [".logo-google", "width", "15px"], [".logo-google", "border-top-left-radius", "4px"],
    [".logo-microsoft i", "width", "6px"],
    [".divider", "font-size", "12px"], [".divider", "color", "rgb(113, 113, 122)"],
    [".field > span", "font-size", "13px"], [".field > span", "font-weight", "500"],
    [".field > span", "color", "rgb(63, 63, 70)"],
    [".input", "height", "40px"], [".input", "border-top-color", "rgb(212, 212, 216)"],
    [".input", "border-top-left-radius", "8px"], [".input", "font-size", "14px"],
    [".secret .input", "padding-right", "76px"], [".secret button", "font-size", "12.5px"],
    [".btn-link", "color", "rgb(76, 29, 149)"], [".btn-link", "font-size", "12.5px"],
    [".btn-primary", "height", "42px"], [".btn-primary", "background-color", "rgb(76, 29, 149)"],
    [".btn-primary", "color", "rgb(255, 255, 255)"], [".btn-primary", "font-size", "14px"],
    [".btn-primary", "font-weight", "600"], [".btn-primary", "border-top-left-radius", "8px"],
    [".btn-ghost", "height", "36px"], [".btn-ghost", "color", "rgb(82, 82, 91)"],
    [".btn-ghost", "margin-top", "14px"],
    [".login-foot", "font-size", "12.5px"], [".login-foot", "color", "rgb(113, 113, 122)"],
    [".login-right", "background-color", "rgb(76, 29, 149)"], [".login-right", "padding-top", "52px"],
    [".login-right-tag", "color", "rgb(196, 181, 253)"], [".login-right h2", "font-size", "36px"],
    [".login-right p", "color", "rgb(221, 214, 254)"], [".login-figure", "background-color", "rgb(59, 21, 120)"],
    [".login-figure", "border-top-color", "rgb(109, 40, 217)"], [".login-figure span", "font-size", "12px"],
    [".login-right-foot", "color", "rgb(167, 139, 250)"]
  ])json");
  // The styles at rest: the sign-in screen starts with its e-mail field focused, and its ring
  // fades out over a moment.
  ASSERT_EQ(driver().execute(kStillScript), true);
  // Custom properties keep their text as written, which the build may shorten (#fff).
  json got = driver().execute(
      "const long = v => v.replace(/^#([0-9a-f])([0-9a-f])([0-9a-f])$/i, '#$1$1$2$2$3$3');"
      "return arguments[0].map(([sel, prop]) => { const el = document.querySelector(sel);"
      "  if (!el) return null; const cs = getComputedStyle(el);"
      "  return prop.startsWith('--') ? long(cs.getPropertyValue(prop).trim()) : cs.getPropertyValue(prop); });",
      json::array({table}));
  ASSERT_EQ(got.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(got[i], table[i][2]) << table[i][0] << " " << table[i][1];
  }

  // The two columns share the width 52 : 48, and the mark is 1.07 times as wide as it is high.
  json boxes = driver().execute(
      "const w = s => document.querySelector(s).getBoundingClientRect();"
      "return {left: w('.login-left').width, right: w('.login-right').width, mark: w('.login-brand .brand-mark').width,"
      " body: w('.login-body').width, win: innerWidth};");
  EXPECT_NEAR(boxes["left"].get<double>(), 0.52 * boxes["win"].get<double>(), 1.0) << boxes;
  EXPECT_NEAR(boxes["right"].get<double>(), 0.48 * boxes["win"].get<double>(), 1.0) << boxes;
  EXPECT_NEAR(boxes["mark"].get<double>(), 26 * 1.07, 0.1) << boxes;
  EXPECT_EQ(boxes["body"], 392) << boxes;
}

TEST_F(PageEndToEnd, TheWindowNeverScrolls) {
  for (auto [w, h] : {std::pair{1180, 760}, std::pair{940, 600}}) {
    resize(w, h);
    for (bool browser_mode : {false, true}) {
      if (browser_mode) {
        driver().execute("[...document.querySelectorAll('button')].find(b => b.textContent ==="
                         " 'Se connecter avec mon compte Tolvrane').click(); return true;");
      }
      json r = scroll_probe();
      EXPECT_EQ(r["sx"], 0) << w << "x" << h << " " << r;
      EXPECT_EQ(r["sy"], 0) << w << "x" << h << " " << r;
      EXPECT_LE(r["overflowX"].get<double>(), 0) << w << "x" << h << " " << r;
      EXPECT_LE(r["overflowY"].get<double>(), 0) << w << "x" << h << " " << r;
    }
    reload();
  }
}

TEST_F(PageEndToEnd, SignInScreens) {
  for (auto [w, h] : {std::pair{1180, 760}, std::pair{940, 600}}) {
    resize(w, h);
    reload();
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    expect_screen("login-token-" + size);

    // An e-mail that the input's own check lets through but ours refuses: the error alert.
    type("input[type=email]", "marie@exemple");
    driver().execute("document.querySelector('form.login-form').requestSubmit(); return true;");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.alert-error');"));
    EXPECT_EQ(driver().execute("return document.querySelector('.alert-error').textContent;"),
              "Entrez une adresse e-mail valide.");
    expect_screen("login-token-error-" + size);

    driver().execute("[...document.querySelectorAll('button')].find(b => b.textContent ==="
                     " 'Se connecter avec mon compte Tolvrane').click(); return true;");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.alert-primary');"));
    expect_screen("login-browser-" + size);
  }
}

// An address that the view's own e-mail check refuses ("marie@@exemple.fr") is refused by the
// page, in French, in its alert: the view's bubble, in the system's language, never shows.
TEST_F(PageEndToEnd, AnAddressTheViewRefusesIsRefusedInFrench) {
  for (const char* address : {"marie@@exemple.fr", "ma rie@exemple.fr"}) {
    reload();
    type("input[type=email]", address);
    type("#login-token", "jeton");
    driver().execute("document.querySelector('form.login-form').requestSubmit(); return true;");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.alert-error');")) << address;
    EXPECT_EQ(driver().execute("return document.querySelector('.alert-error').textContent;"),
              "Entrez une adresse e-mail valide.")
        << address;
  }
}

// Against a real drive and a real Secret Service: the token sign-in as the user does it.
class PageSignIn : public PageFixture {
 protected:
  static void SetUpTestSuite() { start(true); }
  static void TearDownTestSuite() { stop(); }
};

// The home page's empty state: list_zones has answered with no zone.
constexpr const char* kZonesAnswered =
    "return !document.querySelector('.content .spinner') && document.body.innerText.includes('Aucun espace');";

TEST_F(PageSignIn, ARefusedTokenThenTheRightOneReachesTheEmptyMainView) {
  reload();
  type("input[type=email]", world->dav->user());
  type("#login-token", "  pas-le-bon-jeton  ");
  driver().execute("document.querySelector('form.login-form').requestSubmit(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.alert-error');"));
  EXPECT_EQ(driver().execute("return document.querySelector('.alert-error').textContent;"),
            "E-mail ou jeton refusé. Vérifiez que le jeton n'a pas été révoqué.");
  // The fields stay as typed, ready for another try.
  EXPECT_EQ(driver().execute("return document.querySelector('#login-token').value;"), "  pas-le-bon-jeton  ");

  // Blanks around the token are the command's to trim.
  type("#login-token", " " + world->dav->token() + " ");
  driver().execute("document.querySelector('form.login-form').requestSubmit(); return true;");
  ASSERT_TRUE(wait_for("return !!document.querySelector('.app .sidebar') && !document.querySelector('.login');"))
      << driver().execute("return document.body.innerText;");

  // A reload asks the session again: the drive client is kept, so the main view comes back.
  reload(".app .sidebar");
  for (auto [w, h] : {std::pair{1180, 760}, std::pair{940, 600}}) {
    resize(w, h);
    // The zone list has answered (the drive has none) before anything is measured.
    ASSERT_TRUE(wait_for(kZonesAnswered));
    json r = scroll_probe();
    EXPECT_EQ(r["sy"], 0) << w << "x" << h << " " << r;
    EXPECT_LE(r["overflowY"].get<double>(), 0) << w << "x" << h << " " << r;
    EXPECT_LE(r["overflowX"].get<double>(), 0) << w << "x" << h << " " << r;
    reload(".app .sidebar");
    ASSERT_TRUE(wait_for(kZonesAnswered));
    expect_screen("main-empty-" + std::to_string(w) + "x" + std::to_string(h));
  }
}

// The script as embedded: brotli at the packer's quality, the size that the program carries and
// serves. The page has one script.
TEST(PageBundle, TheScriptStaysUnder90KBCompressed) {
  int scripts = 0;
  for (const auto& e : assets::AssetTable::embedded().entries()) {
    if (!e.path.ends_with(".js")) continue;
    ++scripts;
    EXPECT_LT(e.compressed.size(), 90u * 1000u) << e.path << ": " << e.compressed.size() << " bytes compressed";
    std::printf("%.*s: %zu bytes, %zu compressed\n", static_cast<int>(e.path.size()), e.path.data(), e.size,
                e.compressed.size());
  }
  EXPECT_EQ(scripts, 1);
}

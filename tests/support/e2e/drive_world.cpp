/*
 * Brings up the real program signed in to a real drive for page flows. The constructor starts
 * Apache first, because its address goes into the settings file the program reads at startup. It
 * then starts the keyring and the X server, launches the program under WebDriver and waits for the
 * window and for the page to boot. Last, it wraps the page's dispatch function so that
 * freeze_clock can later pin Date.now to the newest sync time. Page helpers poll small scripts
 * every 40 ms, and screenshots are stilled before they are compared with the reviewed images.
 */
#include "e2e/drive_world.h"

#include "e2e/desktop.h"
#include "e2e/screens.h"

#include <X11/Xlib.h>
#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvrane::e2e {

using json = nlohmann::json;

namespace {

constexpr const char* kTitle = "Tolvrane Drive";

// Notes the newest time that the sync events carry, as they reach the page.
constexpr const char* kWatchTimes =
    "if (!window.__e2e_dispatch) { window.__e2e_dispatch = window.__tolvrane_dispatch; window.__e2e_latest = 0;"
    " window.__tolvrane_dispatch = (event, text) => {"
    "  try { const p = JSON.parse(text); const t = Math.max(p.at || 0, p.lastSync || 0);"
    "   if (t > window.__e2e_latest) window.__e2e_latest = t; } catch (e) {}"
    "  return window.__e2e_dispatch(event, text); }; }"
    "return true;";

}  // namespace

DriveWorld::DriveWorld(const std::string& executable, Options options, test::ApacheServer::Options apache_options) {
  apache_ = std::make_unique<test::ApacheServer>(std::move(apache_options));
  options.settings.webdav_url = apache_->start();
  keyring_ = std::make_unique<test::PrivateKeyring>();

  // TZ is fixed to UTC so the times the program shows do not depend on the machine.
  Env env = base_env(home());
  env["TZ"] = "UTC";
  // Extra variables go in after TZ and can override it.
  for (auto& [k, v] : options.extra_env) env[k] = v;
  if (!options.opener_types.empty()) {
    // Without opener types no handler is installed and opened_record_ stays an empty path.
    opened_record_ = install_fake_handler(env, "tolvrane-e2e-lecteur", options.opener_types);
  }
  if (!options.dialog_replies.empty()) env["TOLVRANE_TEST_DIALOG_REPLIES"] = json(options.dialog_replies).dump();
  std::filesystem::create_directories(settings_file().parent_path());
  // The settings file is written before the program starts, so it is there at the program's first
  // read.
  std::ofstream(settings_file()) << format_settings(options.settings);

  x_ = std::make_unique<XServer>();
  env["DISPLAY"] = x_->display();
  // The program's session bus is the keyring's, so it finds the private Secret Service there.
  env["DBUS_SESSION_BUS_ADDRESS"] = keyring_->bus_address();
  driver_ = std::make_unique<WebDriver>(env, home() / "webdriver.log");
  driver_->new_session(executable, {"--automation"});
  wait_for_event([&] {
    if (auto w = find_window(x_->display(), kTitle)) window_ = w->id;
    return window_ != 0;
  });
  // The wait may return false without throwing, so a window id of 0 is the failure sign.
  if (!window_) throw std::runtime_error("the program's window did not appear");
  // The page counts as booted when it shows either the sign-in screen or the drive browser.
  if (!wait_for("return document.readyState === 'complete' && !!(document.querySelector('.login') || document.querySelector('.app'));")) {
    throw std::runtime_error("the page did not boot");
  }
  // The wrapper is installed only once per page (guarded by __e2e_dispatch). It keeps the larger
  // of each event's `at` and `lastSync`, ignores events that are not JSON, and forwards every
  // event unchanged.
  js(kWatchTimes);
}

DriveWorld::~DriveWorld() {
  if (driver_) driver_->delete_session();
  if (x_) {
    // The window's process is killed by its pid even after the session has ended, so no program
    // outlives the world.
    if (auto w = find_window(x_->display(), kTitle); w && w->pid > 0) ::kill(static_cast<pid_t>(w->pid), SIGKILL);
  }
}

std::filesystem::path DriveWorld::settings_file() const {
  return home() / "config" / "com.tolvrane.drive" / "settings.json";
}

json DriveWorld::js(const std::string& script, const json& args) { return driver_->execute(script, args); }

bool DriveWorld::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  return wait_for_args(script, nlohmann::json::array(), timeout);
}

bool DriveWorld::wait_for_args(const std::string& script, const nlohmann::json& args,
                               std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The do-while runs the script at least once, even with a zero time-out.
  do {
    if (js(script, args) == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The page may still be drawing what the last step changed (a listing under way, a busy row):
// a loaded machine must not turn that moment into a missed click.
bool DriveWorld::click(const std::string& selector, const std::string& text) {
  // The script returns true right after one click, so the poll stops there and never clicks twice;
  // a disabled or missing element keeps it polling. Text is matched against the trimmed
  // textContent.
  return wait_for_args("const [sel, text] = arguments;"
                       "const el = [...document.querySelectorAll(sel)].find(e => !text || e.textContent.trim() === text);"
                       "if (!el || el.disabled) return false; el.click(); return true;",
                       json::array({selector, text}));
}

bool DriveWorld::type(const std::string& selector, const std::string& value) {
  // The value is set through the prototype's own setter, then a bubbling input event is fired for
  // the page's listeners. Unlike click, this does not wait: it fails at once when no element
  // matches.
  return js("const [sel, value] = arguments; const el = document.querySelector(sel); if (!el) return false;"
            "el.focus();"
            "const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set;"
            "set.call(el, value); el.dispatchEvent(new Event('input', {bubbles: true})); return true;",
            json::array({selector, value})) == true;
}

bool DriveWorld::submit(const std::string& selector) {
  // requestSubmit runs the form's validation and fires its submit event, as Enter in the field
  // does.
  return js("const el = document.querySelector(arguments[0]); const f = el && el.closest('form');"
            "if (!f) return false; f.requestSubmit(); return true;",
            json::array({selector})) == true;
}

std::vector<std::string> DriveWorld::texts(const std::string& selector) {
  // The conversion throws if any text is not a string.
  return js("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", json::array({selector}))
      .get<std::vector<std::string>>();
}

void DriveWorld::sign_in() {
  if (!wait_for("return !!document.querySelector('.login input[type=email]');")) {
    throw std::runtime_error("no sign-in screen");
  }
  type(".login input[type=email]", apache_->user());
  type(".login input[type=password], .login .secret input", apache_->token());
  submit(".login input[type=email]");
  if (!wait_for("return !!document.querySelector('.app .sidebar');")) throw std::runtime_error("sign-in did not reach the drive browser");
}

bool DriveWorld::resize(int width, int height) {
  // No window manager runs on the test's server: the window takes the size asked for.
  Display* d = XOpenDisplay(x_->display().c_str());
  if (!d) return false;
  XResizeWindow(d, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // XSync makes the server act on the resize before the page's size is polled.
  XSync(d, False);
  XCloseDisplay(d);
  return wait_for("return innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height) + ";");
}

void DriveWorld::freeze_clock() {
  // The page's times are in seconds. For example, __e2e_latest = 1,800,000,000 gives Date.now() =
  // 1,800,000,060,000 ms, one minute later. With no sync event seen (0), the clock is left
  // running.
  js("if (window.__e2e_latest) { const fixed = window.__e2e_latest * 1000 + 60000; Date.now = () => fixed; } return true;");
}

std::string DriveWorld::screenshot() {
  js(kStillScript);
  // Waiting for fonts and two animation frames lets the stilled styles reach the screen before the
  // capture.
  driver_->execute_async("const done = arguments[0]; document.fonts.ready.then(() =>"
                         " requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
  return driver_->screenshot_png();
}

std::string DriveWorld::check_screenshot(const std::string& name) {
  const auto image = decode_png(screenshot());
  if (!image) return name + ": the driver took no screenshot";
  // The page's scroll indicator strips are handed to check_screen along with the image.
  return check_screen(*image, name, failed_screens_dir(), scroll_indicator_strips(js(kScrollIndicatorStrips)));
}

DriveWorld::Options synced_options(const std::filesystem::path& sync_root) {
  DriveWorld::Options options;
  options.settings.app_url = "https://app.example.org";
  options.settings.device_name = "poste-e2e";
  options.settings.notifications = false;
  options.settings.sync_root = sync_root.string();
  options.settings.sync_zone = "/Mon Drive";
  return options;
}

void date_every_entry(const std::filesystem::path& root, std::int64_t unix_seconds) {
  // The seconds are converted through sys_seconds into the filesystem's own clock.
  const auto fixed = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{unix_seconds}});
  // The iterator does not visit `root` itself, so only entries below it get the time.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::filesystem::last_write_time(e.path(), fixed);
  }
}

}  // namespace tolvrane::e2e

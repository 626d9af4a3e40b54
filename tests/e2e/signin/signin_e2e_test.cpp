// Signing in through the real view: the page's call reaches the real program, which proves the
// token against a real Apache drive, keeps it in a real Secret Service and is still signed in
// after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "apache_server.h"
#include "config/settings.h"
#include "e2e/harness.h"
#include "paths.h"
#include "private_keyring.h"

namespace tolvrane::e2e {
namespace {

using json = nlohmann::json;

const char kTitle[] = "Tolvrane Drive";

struct Program {
  test::TempDir home{"tolvrane-e2e-signin"};
  test::ApacheServer drive;
  std::unique_ptr<test::PrivateKeyring> keyring;
  std::unique_ptr<XServer> x;
  std::unique_ptr<WebDriver> driver;
  Env env;

  Program() {
    drive.start();
    drive.make_dir("Docs");
    drive.write_file("Docs/note.txt", "bonjour");
    env = base_env(home.path());
    Settings s = default_settings();
    s.webdav_url = drive.base_url();
    s.sync_root = home.path() / "Tolvrane";
    s.sync_zone = "/Docs";
    s.notifications = false;
    std::filesystem::create_directories(*s.sync_root);
    const auto config = home.path() / "config" / "com.tolvrane.drive";
    std::filesystem::create_directories(config);
    std::ofstream(config / "settings.json") << format_settings(s);
    keyring = std::make_unique<test::PrivateKeyring>();
    x = std::make_unique<XServer>();
    env["DISPLAY"] = x->display();
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring->bus_address();
  }

  ~Program() { stop(); }

  void start() {
    driver = std::make_unique<WebDriver>(env, home.path() / "webdriver.log");
    driver->new_session(TOLVRANE_EXECUTABLE, {"--automation"});
    for (int i = 0; i < 1200; ++i) {
      json ready = driver->execute(
          "return document.readyState === 'complete' && typeof window.__tolvrane_dispatch === 'function';");
      if (ready == true) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the page did not come up";
  }

  // Ends the program for good (it outlives a closed window), as a restart needs.
  void stop() {
    std::optional<XWindowInfo> w = x ? find_window(x->display(), kTitle) : std::nullopt;
    if (driver) driver->delete_session();
    driver.reset();
    if (w && w->pid > 0) {
      ::kill(static_cast<pid_t>(w->pid), SIGKILL);
      for (int i = 0; i < 200 && !process_gone(static_cast<pid_t>(w->pid)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }

  json invoke(const std::string& cmd, const json& args = json::object()) {
    json r = driver->execute_async(
        "const [cmd, args, done] = arguments;"
        "window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 9100, cmd, args}))"
        "  .then(r => done({reply: r}), e => done({thrown: String((e && e.message) || e)}));",
        json::array({cmd, args}));
    if (r.contains("reply") && r["reply"].is_string()) return json::parse(r["reply"].get<std::string>());
    return r;
  }

  std::string log_file() const {
    std::ifstream in(home.path() / "state" / "com.tolvrane.drive" / "logs" / "tolvrane-drive.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(SignInEndToEnd, TokenFromThePageSignsInAndSurvivesARestart) {
  Program program;
  program.start();
  EXPECT_EQ(program.invoke("get_session")["value"]["connected"], false);

  json refused = program.invoke("connect_with_token", {{"username", "alice@example.org"}, {"token", "mauvais"}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "unauthorized") << refused.dump();

  json signed_in = program.invoke("connect_with_token",
                                  {{"username", " alice@example.org\n"}, {"token", program.drive.token()}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  EXPECT_EQ(signed_in["value"]["connected"], true);
  EXPECT_EQ(signed_in["value"]["username"], "alice@example.org");
  EXPECT_EQ(program.invoke("get_session")["value"]["connected"], true);
  // The pass that follows brings the zone's file down.
  const auto note = program.home.path() / "Tolvrane" / "note.txt";
  for (int i = 0; i < 400 && !std::filesystem::exists(note); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(std::filesystem::exists(note));

  program.stop();
  program.start();
  json after = program.invoke("get_session");
  EXPECT_EQ(after["value"]["connected"], true) << after.dump() << "\n" << program.log_file();
  EXPECT_EQ(after["value"]["username"], "alice@example.org");

  json out = program.invoke("disconnect");
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["value"]["connected"], false);
  EXPECT_TRUE(out["value"]["username"].is_null());

  program.stop();
  program.start();
  EXPECT_EQ(program.invoke("get_session")["value"]["connected"], false);
  program.stop();

  const std::string log = program.log_file();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(program.drive.token()), std::string::npos) << "the token reached the log";
}

}  // namespace
}  // namespace tolvrane::e2e

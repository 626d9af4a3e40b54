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
#include "e2e/desktop.h"
#include "e2e/harness.h"
#include "paths.h"
#include "private_keyring.h"

namespace tolvrane::e2e {
namespace {

using json = nlohmann::json;

struct Program {
  Desktop desktop;
  test::ApacheServer drive;
  test::PrivateKeyring keyring;
  Env env;
  std::unique_ptr<DrivenProgram> running;
  int starts = 0;

  Program() {
    drive.start();
    drive.make_dir("Docs");
    drive.write_file("Docs/note.txt", "bonjour");
    Settings s = default_settings();
    s.webdav_url = drive.base_url();
    s.sync_root = desktop.home.path() / "Tolvrane";
    s.sync_zone = "/Docs";
    s.notifications = false;
    std::filesystem::create_directories(*s.sync_root);
    std::filesystem::create_directories(desktop.config_dir());
    std::ofstream(desktop.config_dir() / "settings.json") << format_settings(s);
    env = desktop.env;
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();  // the bus with the Secret Service
  }

  void start() { running = std::make_unique<DrivenProgram>(desktop, env, TOLVRANE_EXECUTABLE, "run" + std::to_string(++starts)); }

  // Ends the program for good (it outlives a closed window), as a restart needs.
  void stop() {
    if (!running) return;
    pid_t pid = running->pid();
    running.reset();
    if (pid > 0) wait_for_event([&] { return process_gone(pid); }, kEventDeadline, std::chrono::milliseconds(25));
  }

  json invoke(const std::string& cmd, const json& args = json::object()) { return running->invoke(cmd, args); }

  std::string log_file() const {
    std::ifstream in(desktop.log_file());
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
  const auto note = program.desktop.home.path() / "Tolvrane" / "note.txt";
  wait_for_event([&] { return std::filesystem::exists(note); });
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

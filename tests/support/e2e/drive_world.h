#pragma once
// The real program signed in to a real drive, for the page's end-to-end flows: Apache serving the
// drive, a private Secret Service (gnome-keyring) on the program's session bus, a private X
// server, and WebKitWebDriver driving the executable in automation mode. The page is worked
// through small scripts (click, type, wait) the way a user works it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apache_server.h"
#include "config/settings.h"
#include "e2e/harness.h"
#include "paths.h"
#include "private_keyring.h"

namespace tolvrane::e2e {

class DriveWorld {
 public:
  struct Options {
    // Written as settings.json before the start; webdav_url is set to the Apache address.
    Settings settings;
    // What the automation-mode dialogs answer, in order (file choosers and message boxes).
    std::vector<nlohmann::json> dialog_replies;
    Env extra_env;
    // MIME types whose default application, installed before the start, records each file it is
    // asked to open (opened_record()).
    std::vector<std::string> opener_types;
  };

  // Starts Apache (with `apache_options`), the keyring, the X server and the program. Throws
  // std::runtime_error when one of them does not come up.
  DriveWorld(const std::string& executable, Options options, test::ApacheServer::Options apache_options = {});
  ~DriveWorld();
  DriveWorld(const DriveWorld&) = delete;
  DriveWorld& operator=(const DriveWorld&) = delete;

  test::ApacheServer& drive() { return *apache_; }
  WebDriver& driver() { return *driver_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path settings_file() const;
  // One line per file the recording application was started with (a file:// address or a path).
  const std::filesystem::path& opened_record() const { return opened_record_; }
  // The program's window on the X server.
  unsigned long window() const { return window_; }
  std::string display() const { return x_->display(); }

  // Runs a script in the page and answers its value.
  nlohmann::json js(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Polls `script` until it answers true; false after the time-out.
  bool wait_for(const std::string& script, std::chrono::milliseconds timeout = kEventDeadline);
  // The same with the script's `arguments`.
  bool wait_for_args(const std::string& script, const nlohmann::json& args,
                     std::chrono::milliseconds timeout = kEventDeadline);
  // Clicks, once, the first element matching `selector` whose text content is `text` (any text
  // when empty), as soon as it is there and enabled. False when none is within the time-out.
  bool click(const std::string& selector, const std::string& text = "");
  // Types `value` into the input matching `selector` as the browser does (value and input event).
  bool type(const std::string& selector, const std::string& value);
  // Submits the form around the input matching `selector` (Enter in the field).
  bool submit(const std::string& selector);
  // The texts of every element matching `selector`.
  std::vector<std::string> texts(const std::string& selector);

  // Types the drive's e-mail and token into the sign-in screen and waits for the drive browser.
  void sign_in();
  // Resizes the window and waits until the page has taken the size.
  bool resize(int width, int height);
  // Sets the page's clock one minute after the latest sync time that the page was sent (the
  // newest activity or status), so that relative times read the same at every run. Takes
  // effect at the next drawing of a view.
  void freeze_clock();
  // A PNG of the view with animations, transitions and the caret stilled.
  std::string screenshot();
  // The screenshot against the reviewed image `name` (check_screen): empty when they match.
  std::string check_screenshot(const std::string& name);

 private:
  test::TempDir home_{"tolvrane-e2e-drive"};
  std::unique_ptr<test::ApacheServer> apache_;
  std::unique_ptr<test::PrivateKeyring> keyring_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<WebDriver> driver_;
  unsigned long window_ = 0;
  std::filesystem::path opened_record_;
};

// The options of a suite whose program syncs `sync_root` with the zone "/Mon Drive": the
// organisation's app address and this machine's name as the screenshots show them, and no
// notifications.
DriveWorld::Options synced_options(const std::filesystem::path& sync_root);

// Gives every entry below `root` the one modification time `unix_seconds`, so that the screenshots
// read the same dates at every run: Apache reports the files' own times.
void date_every_entry(const std::filesystem::path& root, std::int64_t unix_seconds);

}  // namespace tolvrane::e2e

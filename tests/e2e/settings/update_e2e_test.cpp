// An update offered by a manifest server on 127.0.0.1 installs from the settings page, and the
// program restarts into the new version.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "e2e/desktop.h"
#include "e2e/drive_world.h"
#include "file_helpers.h"
#include "update_keys.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The program runs from a copy under the temporary folder, so the install can replace that copy
// without touching the built file. The served update is the next build, numbered 0.3.0 and signed
// with a key made for the test. The program is pointed at the HTTPS server and at that key's
// public half through its env.
TEST(SettingsUpdate, AnOfferedUpdateInstallsAndTheProgramRestartsIntoIt) {
  test::TempDir dir("tolvrane-e2e-update");
  const fs::path serve = dir.path() / "serve";
  const fs::path exe = dir.path() / "app" / "tolvrane-drive";
  fs::create_directories(serve);
  install_program_copy(TOLVRANE_VARIANT_EXECUTABLE, exe);
  const auto key = test::make_test_update_key();
  HttpsFileServer server(serve, dir.path() / "tls");
  const std::string next = test::read_file(TOLVRANE_VARIANT_NEXT_EXECUTABLE);
  publish_update(serve, server.url("tolvrane-drive"), "0.3.0", next,
                 key.sign(next, true, "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0"));

  DriveWorld::Options options;
  options.settings.app_url = "https://app.example.org";
  options.settings.device_name = "poste-e2e";
  point_updates_at(options.extra_env, server, key.public_key_setting());
  DriveWorld world(exe.string(), options);
  world.sign_in();
  world.click(".nav-item .nav-label", "Réglages");
  const std::string update_row =
      "[...document.querySelectorAll('.settings .row')].find(r => r.querySelector('.row-key').textContent === 'Mises à jour')";
  ASSERT_TRUE(world.wait_for("return !!" + update_row + ";"));
  // Before any check, the settings page shows the running version, 0.2.0.
  EXPECT_TRUE(world.wait_for("return [...document.querySelectorAll('.settings .row-val')].some(v => v.textContent === '0.2.0');"));
  // The status is read from the row value nested inside the row's own value.
  EXPECT_EQ(world.js("return " + update_row + ".querySelector('.row-val .row-val').textContent;"), "Jamais vérifié");
  // Checking brings the offer up in the same row.
  ASSERT_TRUE(world.click(".settings .update-row button", "Vérifier"));
  ASSERT_TRUE(world.wait_for("return " + update_row + ".textContent.includes('Version 0.3.0');"))
      << world.js("return " + update_row + ".textContent;");

  // Exactly one process runs from the copy before installing, so any other pid seen afterwards is
  // the successor.
  const std::vector<pid_t> before = processes_running(exe);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(world.click(".settings .update-row button", "Installer et redémarrer"));
  // The new build replaces the executable, then the program starts it and ends.
  pid_t successor = 0;
  // Polls the processes started from exe until one of them differs from the old pid.
  wait_for_event([&] {
    for (pid_t p : processes_running(exe)) {
      if (p != before[0]) successor = p;
    }
    return successor != 0;
  });
  ASSERT_NE(successor, 0) << "no new process started from " << exe;
  // The copy on disk now holds the next build, byte for byte.
  EXPECT_EQ(test::read_file(exe), next);
  const bool old_gone = wait_for_event([&] { return process_gone(before[0]); });
  EXPECT_TRUE(old_gone) << "the old process kept running";
  ::kill(successor, SIGKILL);
}

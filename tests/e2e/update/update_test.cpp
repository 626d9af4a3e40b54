// Updates through the real view against an HTTPS manifest server on 127.0.0.1, with a release key
// made for the test: only correctly signed, newer packages replace the executable; the progress
// events come in order; after a restart the new program reports its new version.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/desktop.h"
#include "e2e/suite_world.h"
#include "file_helpers.h"
#include "update_keys.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Holds the one environment that every test of the suite shares: a desktop home, the directory the
// HTTPS server serves, a private copy of the variant executable, a test release key, and the
// program driven from that copy. Members initialise in declaration order, so desktop must stay
// first, because serve and exe are paths under its home.
struct UpdateWorld {
  Desktop desktop;
  fs::path serve = desktop.home.path() / "serve";
  fs::path exe = desktop.home.path() / "app" / "tolvrane-drive";
  test::TestUpdateKey key = test::make_test_update_key();
  std::unique_ptr<HttpsFileServer> server;
  std::unique_ptr<DrivenProgram> program;
  Env env;

  UpdateWorld() {
    // The constructor's order matters: the server must exist before env can be pointed at it, and
    // env must be complete before the program is started with it.
    fs::create_directories(serve);
    install_program_copy(TOLVRANE_VARIANT_EXECUTABLE, exe);
    server = std::make_unique<HttpsFileServer>(serve, desktop.home.path() / "tls");
    env = desktop.env;
    point_updates_at(env, *server, key.public_key_setting());
    program = std::make_unique<DrivenProgram>(desktop, env, exe.string(), "update");
    // Every message on the page's channel is recorded as [id, parsed payload] in
    // window.__messages; the install test reads them back and checks each id against the onEvent
    // value it passed.
    program->driver().execute(
        "window.__messages = [];"
        "window.__tolvrane_channel = (id, text) => window.__messages.push([id, JSON.parse(text)]);"
        "return true;");
  }

  // Publishes `package` as version `version` with `signature` (a signature file's text), under
  // this platform's file name (the one its signature must name).
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const std::string& url_scheme = "https") {
    std::string url = server->url("tolvrane-drive");
    if (url_scheme != "https") url.replace(0, 5, url_scheme);
    publish_update(serve, url, version, package, signature);
  }
};

UpdateWorld* world = nullptr;

class Updates : public SuiteWorld<UpdateWorld, world> {
 protected:
  // Dereferences world, so it is only valid while the suite's world is set.
  static DrivenProgram& program() { return *world->program; }
};

TEST_F(Updates, OnlyAGoodSignatureOfANewerVersionReplacesTheExecutable) {
  auto& w = *world;
  // The trusted comment's fields, separated by tabs, name the file and version that the signature
  // vouches for.
  const std::string tc = "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0";
  const std::string package = "#!/bin/sh\necho 0.3.0\n" + std::string(200000, 'x');
  std::string flipped = package;
  // Index 5000 lies inside the run of 'x' (the script header is 20 bytes), so that 'x' (0x78)
  // becomes 'y' (0x79) while the signature still covers the unflipped bytes.
  flipped[5000] ^= 1;
  test::TestUpdateKey other = test::make_test_update_key();
  test::TestUpdateKey same_id = test::make_test_update_key();
  // A fresh secret carrying the trusted key's id: the signature names the right key but cannot
  // verify against it.
  same_id.id = w.key.id;
  const std::string good = w.key.sign(package, false, tc);
  std::string altered = good;
  // Replaces the 13 characters of "version:0.3.0", so the text claims 0.4.0 and is published as
  // 0.4.0; only the signature over the trusted comment can catch it.
  altered.replace(altered.find("version:0.3.0"), 13, "version:0.4.0");

  struct Case {
    const char* name;
    std::string version;
    std::string served;      // the bytes the server sends
    std::string signature;
    std::string scheme = "https";
    // This defaults to false, so only the two "valid" cases, which come last, expect the file to
    // change.
    bool replaces = false;
  };
  const std::vector<Case> cases = {
      {"flipped byte", "0.3.0", flipped, good},
      {"wrong key id", "0.3.0", package, other.sign(package, false, tc)},
      {"wrong key under the right id", "0.3.0", package, same_id.sign(package, true, tc)},
      {"altered trusted comment", "0.4.0", package, altered},
      {"truncated signature", "0.3.0", package, good.substr(0, good.size() - 40)},
      {"flipped global signature", "0.3.0", package, test::flip_signature_digit(good, 3, 10)},
      {"older version", "0.1.0", package, w.key.sign(package, false, "version:0.1.0")},
      {"version mismatch", "0.3.0", package, w.key.sign(package, false, "version:0.3.1")},
      {"http package address", "0.3.0", package, good, "http"},
      {"signed for another file", "0.3.0", package, w.key.sign(package, true, "file:tolvrane-drive-aarch64\tversion:0.3.0")},
      {"valid Ed", "0.3.0", package, good, "https", true},
      {"valid ED", "0.3.0", package + "ED", w.key.sign(package + "ED", true, tc), "https", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again on every pass, because a case that replaces the file changes what the next case
    // must leave intact.
    const std::string before = test::read_file(w.exe);
    w.publish(c.version, c.served, c.signature, c.scheme);
    json offer = program().invoke("plugin:updater|check");
    json installed = json::object();
    // A rejection may come at the check (not ok, or no offer object) or at installation. When no
    // offer is made, installed stays an empty object, so its "ok" is null and the rejection check
    // below passes.
    if (offer["ok"] == true && offer["value"].is_object()) {
      EXPECT_EQ(offer["value"]["version"], c.version);
      // This stays 0.2.0 even after a replacement, because the running process is still the old
      // program.
      EXPECT_EQ(offer["value"]["currentVersion"], "0.2.0");
      installed = program().invoke("plugin:updater|download_and_install",
                                   {{"rid", offer["value"]["rid"]}, {"onEvent", 7}});
    }
    if (c.replaces) {
      EXPECT_EQ(installed["ok"], true) << offer << installed;
      EXPECT_EQ(test::read_file(w.exe), c.served);
      struct stat st {};
      ::stat(w.exe.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    } else {
      // operator[] on a non-const json adds a null "ok" when it is missing; null never equals
      // true.
      EXPECT_FALSE(installed["ok"] == true) << offer << installed;
      EXPECT_TRUE(test::read_file(w.exe) == before) << "the executable changed";
    }
  }
  // No temporary file is left beside the executable.
  std::size_t entries = 0;
  // Exactly one entry means the directory holds only the executable.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(w.exe.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(Updates, AManifestNestedFiftyThousandDeepIsAnErrorAndTheAgentGoesOn) {
  auto& w = *world;
  const std::string signature =
      test::base64_encode(w.key.sign("x", true, "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0"));
  // The notes are 50000 '[' followed by 50000 ']', an array nested 50000 levels deep, far beyond
  // the 64 levels named in the expected error.
  test::write_file(w.serve / "latest.json",
                   R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" + w.server->url("tolvrane-drive") +
                       R"(","signature":")" + signature + R"("}},"notes":)" + std::string(50000, '[') +
                       std::string(50000, ']') + "}");
  json offer;
  try {
    offer = program().invoke("plugin:updater|check");
  } catch (const std::exception& e) {
    // A lost connection is recorded rather than rethrown, so that the liveness check below runs
    // and can report it.
    offer = {{"lost", e.what()}};  // the page's connection to the agent went
  }
  // Checked before the answer's content, so that a crash shows up as a crash and not as a wrong
  // error.
  ASSERT_FALSE(process_gone(program().pid())) << "the agent ended: " << offer;
  EXPECT_EQ(offer["ok"], false) << offer;
  EXPECT_EQ(offer["error"], "manifeste de mise à jour illisible : JSON imbriqué sur plus de 64 niveaux") << offer;
  EXPECT_EQ(program().invoke("plugin:app|version"), json::parse(R"({"ok":true,"value":"0.2.0"})"))
      << "the agent still answers";
}

TEST_F(Updates, TheNewVersionIsInstalledWithItsEventsInOrderAndRunsAfterTheRestart) {
  auto& w = *world;
  const std::string next = test::read_file(TOLVRANE_VARIANT_NEXT_EXECUTABLE);
  w.publish("0.3.0", next, w.key.sign(next, true, "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0"));
  // Clears events from earlier tests (the first test installs with id 7), so that only this
  // installation's id-42 events are counted.
  program().driver().execute("window.__messages = []; return true;");
  json offer = program().invoke("plugin:updater|check");
  ASSERT_EQ(offer["ok"], true) << offer;
  ASSERT_TRUE(offer["value"].is_object()) << offer;
  EXPECT_EQ(offer["value"]["body"], "Corrections");
  EXPECT_EQ(offer["value"]["date"], "2026-12-16T10:00:00Z");
  EXPECT_EQ(offer["value"]["rawJson"]["version"], "0.3.0");
  json installed = program().invoke("plugin:updater|download_and_install", {{"rid", offer["value"]["rid"]}, {"onEvent", 42}});
  ASSERT_EQ(installed["ok"], true) << installed;
  EXPECT_EQ(test::read_file(w.exe), next);

  json messages = program().driver().execute("return window.__messages;");
  // At the least: Started, one Progress, and Finished.
  ASSERT_GE(messages.size(), 3u) << messages;
  EXPECT_EQ(messages.front()[1]["event"], "Started");
  EXPECT_EQ(messages.front()[1]["data"]["contentLength"], next.size());
  EXPECT_EQ(messages.back()[1]["event"], "Finished");
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i][0], 42);
    // Every message between the first and the last must be Progress; their chunk lengths must add
    // up to the package size, for example chunks of 4000 and 1000 for a 5000-byte package.
    if (i > 0 && i + 1 < messages.size()) {
      EXPECT_EQ(messages[i][1]["event"], "Progress");
      received += messages[i][1]["data"]["chunkLength"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(received, next.size());
  EXPECT_EQ(program().invoke("plugin:resources|close", {{"rid", offer["value"]["rid"]}})["ok"], true);

  // The restart starts the recorded path (now the new program) and ends this process with 0.
  const pid_t old_pid = program().pid();
  ASSERT_GT(old_pid, 0);
  program().post("plugin:process|restart");
  pid_t successor = 0;
  // Any process running from the executable's path other than the old pid counts as the successor;
  // if several match, the last one listed wins.
  wait_for_event([&] {
    for (pid_t p : processes_running(w.exe)) {
      if (p != old_pid) successor = p;
    }
    return successor != 0;
  });
  ASSERT_NE(successor, 0) << "no new process started from " << w.exe;
  const bool old_gone = wait_for_event([&] { return process_gone(old_pid); });
  EXPECT_TRUE(old_gone) << "the old process kept running";
  // The successor owns the window now; then it is stopped, and the installed file is started
  // under the driver to ask its version.
  ::kill(successor, SIGKILL);
  w.program.reset();
  // The name differs from the first start's "update".
  DrivenProgram again(w.desktop, w.env, w.exe.string(), "update-again");
  EXPECT_EQ(again.invoke("plugin:app|version"), json::parse(R"({"ok":true,"value":"0.3.0"})"));
}

}  // namespace

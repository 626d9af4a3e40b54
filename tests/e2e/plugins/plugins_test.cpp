// The plugin commands the page calls, through the real view: native dialogs (answered by the
// automation-only script of replies once they are on screen), launch at login in a temporary XDG
// folder, the version, and the opener held to its address forms.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/desktop.h"
#include "e2e/suite_world.h"
#include "file_helpers.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Everything the suite shares: a desktop whose env holds a fake handler for https and http links,
// and one program started with the "plugins" argument. The tests draw on it in the order they are
// written.
struct PluginWorld {
  Desktop desktop;
  fs::path browser_record;
  std::unique_ptr<DrivenProgram> program;

  PluginWorld() {
    // browser_record is the file the fake handler writes each link into; the opener test reads it
    // line by line to see what reached the handler.
    browser_record = install_fake_handler(desktop.env, "fake-browser", {"x-scheme-handler/https", "x-scheme-handler/http"});
    Env env = desktop.env;
    // The replies go only into this copy of the env, so desktop.env stays without them. The tests
    // expect each dialog to take the next reply: the three message boxes take "ok", "cancel" and
    // "close", then the three choosers take the one folder, null and the two files. The message
    // test therefore has to run before the chooser test.
    env["TOLVRANE_TEST_DIALOG_REPLIES"] =
        json::array({"ok", "cancel", "close", json::array({"/home/zoé/Mon dossier"}), nullptr,
                     json::array({"/tmp/a.pdf", "/tmp/b.txt"})})
            .dump();
    program = std::make_unique<DrivenProgram>(desktop, env, TOLVRANE_EXECUTABLE, "plugins");
  }
};

PluginWorld* world = nullptr;

class Plugins : public SuiteWorld<PluginWorld, world> {
 protected:
  // Sends one command with its arguments to the running program and returns its reply, whose "ok"
  // field tells success from refusal.
  static json invoke(const std::string& cmd, const json& args = json::object()) {
    return world->program->invoke(cmd, args);
  }
  // The reply expected on success: ok("Ok") is {"ok":true,"value":"Ok"}.
  static json ok(const json& value) { return json{{"ok", true}, {"value", value}}; }
};

TEST_F(Plugins, TheConfirmationBoxAnswersTheButtonChosen) {
  const json args = {{"message", "Supprimer « <b>rapport</b> & co » ?"},
                     {"title", "Confirmer la suppression"},
                     {"kind", "warning"},
                     {"buttons", "OkCancel"}};
  EXPECT_EQ(invoke("plugin:dialog|message", args), ok("Ok"));
  EXPECT_EQ(invoke("plugin:dialog|message", args), ok("Cancel"));
  EXPECT_EQ(invoke("plugin:dialog|message", args), ok("Cancel")) << "closing the box is a refusal";
  // An unknown buttons kind and a call with no arguments are both refused. Had either used a reply
  // from the list, the chooser test below would get answers one step off.
  EXPECT_EQ(invoke("plugin:dialog|message", {{"message", "x"}, {"buttons", "Maybe"}})["ok"], false);
  EXPECT_EQ(invoke("plugin:dialog|message", json::object())["ok"], false);
}

TEST_F(Plugins, TheFileChooserAnswersNothingOneOrSeveralPaths) {
  // With multiple false, the single path of the first chooser reply comes back as a plain text
  // rather than an array.
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options",
                                           {{"directory", true},
                                            {"multiple", false},
                                            {"title", "Choisir le dossier local synchronisé"},
                                            {"defaultPath", "/tmp"}}}}),
            ok("/home/zoé/Mon dossier"));
  // A null reply, meaning a cancelled chooser, reads as a null value with ok still true.
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"multiple", true}, {"title", "Envoyer des fichiers"}}}}),
            ok(nullptr))
      << "cancelled";
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"multiple", true}, {"title", "Envoyer des fichiers"}}}}),
            ok(json::array({"/tmp/a.pdf", "/tmp/b.txt"})));
  // directory must be a boolean, so the text "yes" is refused.
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"directory", "yes"}}}})["ok"], false);
}

TEST_F(Plugins, LaunchAtLoginIsAnAutostartEntry) {
  // The entry lands under the temporary home's config folder, never the real one.
  const fs::path entry = world->desktop.home.path() / "config" / "autostart" / "com.tolvrane.drive.desktop";
  EXPECT_EQ(invoke("plugin:autostart|is_enabled"), ok(false));
  EXPECT_EQ(invoke("plugin:autostart|enable"), ok(nullptr));
  ASSERT_TRUE(fs::exists(entry));
  // The Exec line must hold the executable's canonical path in double quotes, as a whole line with
  // a newline on each side. On failure the whole entry is printed.
  EXPECT_NE(test::read_file(entry).find("\nExec=\"" + fs::canonical(TOLVRANE_EXECUTABLE).string() + "\"\n"),
            std::string::npos)
      << test::read_file(entry);
  EXPECT_EQ(invoke("plugin:autostart|is_enabled"), ok(true));
  EXPECT_EQ(invoke("plugin:autostart|disable"), ok(nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(invoke("plugin:autostart|is_enabled"), ok(false));
}

TEST_F(Plugins, TheVersion) { EXPECT_EQ(invoke("plugin:app|version"), ok("0.2.0")); }

TEST_F(Plugins, TheOpenerLaunchesHttpsOnceAndNeverALocalFile) {
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "https://app.example.org/connecteurs"}}), ok(nullptr));
  // A file link, another scheme and an http link with no slashes are each refused.
  for (const char* refused : {"file:///etc/passwd", "ftp://example.org/", "http:example.org"}) {
    EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", refused}})["ok"], false) << refused;
  }
  std::vector<std::string> seen;
  wait_for_event([&] { return !(seen = read_lines(world->browser_record)).empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_lines(world->browser_record), std::vector<std::string>{"https://app.example.org/connecteurs"});
}

TEST_F(Plugins, EventNamesAreChecked) {
  // An event name carrying a quote and script text is refused.
  EXPECT_EQ(invoke("plugin:event|listen", {{"event", "sync:status\");alert(1);//"}})["ok"], false);
  // A well-formed name is accepted, and its value is the id that unlisten takes back.
  json id = invoke("plugin:event|listen", {{"event", "sync:progress"}});
  ASSERT_EQ(id["ok"], true);
  EXPECT_EQ(invoke("plugin:event|unlisten", {{"event", "sync:progress"}, {"eventId", id["value"]}}), ok(nullptr));
}

}  // namespace

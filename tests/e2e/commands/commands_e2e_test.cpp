// The drive browser's and the settings page's twelve commands called from the page through the
// real view, against a real Apache drive after a real sign-in: each answers its documented shape.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "apache_server.h"
#include "config/settings.h"
#include "e2e/desktop.h"
#include "e2e/harness.h"
#include "file_helpers.h"
#include "paths.h"
#include "private_keyring.h"

namespace tolvrane::e2e {
namespace {

// Ordered, so that the answers' key order shows.
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Title of the program's window; the destructor looks the window up by it to learn the process to
// kill.
const char kTitle[] = "Tolvrane Drive";

// Keys in the object's stored order; with ordered_json that is the order in which the reply's text
// listed them, so comparing against a vector checks key order as well as names.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The session record's keys in the exact order the setters are expected to answer them;
// expect_session compares against this list as a whole.
const std::vector<std::string> kSessionKeys = {"connected", "username", "org",       "webdavUrl",
                                               "appUrl",    "deviceName", "syncRoot", "syncZone",
                                               "notifications"};

// One running program per test, built by the constructor in a fixed order: the Apache drive with
// two zones (Docs and Autre), settings.json, a fake text/plain handler, the keyring's bus, the X
// server, then the WebDriver session.
struct Program {
  test::TempDir home{"tolvrane-e2e-commands"};
  test::ApacheServer drive;
  std::unique_ptr<test::PrivateKeyring> keyring;
  std::unique_ptr<XServer> x;
  std::unique_ptr<WebDriver> driver;
  Env env;
  // Initialized from home, which is declared earlier and so constructed first; moving this member
  // above home would read it before it exists.
  fs::path root = home.path() / "Tolvrane";
  fs::path opened;

  Program() {
    drive.start();
    drive.make_dir("Docs");
    drive.write_file("Docs/note.txt", "bonjour");
    drive.make_dir("Autre");
    drive.write_file("Autre/apercu.txt", "à prévisualiser");
    env = base_env(home.path());
    Settings s = default_settings();
    s.webdav_url = drive.base_url();
    s.sync_root = root;
    s.sync_zone = "/Docs";
    s.notifications = false;
    fs::create_directories(root);
    const auto config = home.path() / "config" / "com.tolvrane.drive";
    fs::create_directories(config);
    // Written before new_session launches the program, so the first start already reads this
    // drive, sync folder and zone.
    std::ofstream(config / "settings.json") << format_settings(s);
    // The handler writes each file the desktop is asked to open into the file at this path, read
    // later for open_file.
    opened = install_fake_handler(env, "tolvrane-e2e-lecteur", {"text/plain"});
    keyring = std::make_unique<test::PrivateKeyring>();
    x = std::make_unique<XServer>();
    // DISPLAY and the bus address must be in env before the WebDriver is built from it.
    env["DISPLAY"] = x->display();
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring->bus_address();
    driver = std::make_unique<WebDriver>(env, home.path() / "webdriver.log");
    driver->new_session(TOLVRANE_EXECUTABLE, {"--automation"});
    // Waits for the loaded page and its dispatch hook; on timeout it records a failure without
    // throwing, so the test goes on and its first call fails.
    if (wait_for_event([&] {
          return driver->execute(
                     "return document.readyState === 'complete' && typeof window.__tolvrane_dispatch === 'function';") ==
                 true;
        })) {
      return;
    }
    ADD_FAILURE() << "the page did not come up";
  }

  ~Program() {
    // Looked up before the session ends, while the window still exists, so its pid is known for
    // the kill below.
    std::optional<XWindowInfo> w = x ? find_window(x->display(), kTitle) : std::nullopt;
    // Any exception from delete_session is swallowed so the destructor never throws.
    try {
      if (driver) driver->delete_session();
    } catch (...) {
    }
    if (w && w->pid > 0) ::kill(static_cast<pid_t>(w->pid), SIGKILL);
  }

  json invoke(const std::string& cmd, const json& args = json::object()) {
    // Posts the same message the page would, with a fixed id, and returns the promise's outcome as
    // {reply} or, when it rejects, {thrown} with the error's text.
    nlohmann::json r = driver->execute_async(
        "const [cmd, args, done] = arguments;"
        "window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 9200, cmd, args}))"
        "  .then(r => done({reply: r}), e => done({thrown: String((e && e.message) || e)}));",
        nlohmann::json::array({cmd, nlohmann::json::parse(args.dump())}));
    // A string reply is the command's JSON answer; anything else, such as a {thrown} wrapper, is
    // handed back as it came.
    if (r.contains("reply") && r["reply"].is_string()) return json::parse(r["reply"].get<std::string>());
    return json::parse(r.dump());
  }

  // The answer's value; a failed call fails the test with its reply.
  json value(const std::string& cmd, const json& args = json::object()) {
    json r = invoke(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << " " << args.dump() << " → " << r.dump();
    // Null when the answer has no value, which is what commands answering null are compared to.
    return r.value("value", json());
  }
};

void expect_session(const json& info) {
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(keys_of(info), kSessionKeys) << info.dump();
}

// One program serves every command, and the steps build on each other: Nouveau is created, filled,
// renamed, downloaded and then deleted.
TEST(CommandsEndToEnd, EveryCommandFromThePageAnswersItsShape) {
  Program p;
  json signed_in = p.invoke("connect_with_token", {{"username", p.drive.user()}, {"token", p.drive.token()}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();

  // list_zones: an array of {path, name, writable, serverWritable, forced, allow}.
  json zones = p.value("list_zones");
  ASSERT_TRUE(zones.is_array());
  ASSERT_EQ(zones.size(), 2u) << zones.dump();
  for (const json& z : zones) {
    EXPECT_EQ(keys_of(z), (std::vector<std::string>{"path", "name", "writable", "serverWritable", "forced", "allow"}));
    EXPECT_TRUE(z["allow"].is_string()) << z.dump();
    // Hence forced_writable in other tests: the server side alone never reports a zone writable
    // here.
    EXPECT_EQ(z["serverWritable"], false) << "Apache lists no PUT for a folder";
  }

  // set_zone_writable: null, and the zone list follows it.
  EXPECT_EQ(p.value("set_zone_writable", {{"path", "/Docs"}, {"writable", true}}), nullptr);
  for (const json& z : p.value("list_zones")) {
    if (z["path"] == "/Docs") {
      EXPECT_EQ(z["writable"], true);
      EXPECT_EQ(z["forced"], true);
    }
  }
  // Only the answer is checked for this call, not the zone's state afterward.
  EXPECT_EQ(p.value("set_zone_writable", {{"path", "/Docs"}}), nullptr);  // writable left out

  // create_folder, upload_file, list_dir, rename_entry.
  EXPECT_EQ(p.value("create_folder", {{"path", "/Docs/Nouveau"}}), nullptr);
  const fs::path local = p.home.path() / "rapport.txt";
  test::write_file(local, "envoyé depuis la page");
  // The folder's trailing slash does not double in the answer: "/Docs/Nouveau/" plus "rapport.txt"
  // gives "/Docs/Nouveau/rapport.txt".
  EXPECT_EQ(p.value("upload_file", {{"folder", "/Docs/Nouveau/"}, {"localPath", local.string()}}),
            "/Docs/Nouveau/rapport.txt");
  json listed = p.value("list_dir", {{"path", "/Docs/Nouveau"}});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(keys_of(listed[0]), (std::vector<std::string>{"path", "name", "isDir", "size", "lastModified"}));
  EXPECT_EQ(listed[0]["path"], "/Docs/Nouveau/rapport.txt");
  EXPECT_EQ(listed[0]["isDir"], false);
  // Size is in bytes: the text has 21 characters but 22 bytes, since "é" takes two in UTF-8.
  EXPECT_EQ(listed[0]["size"], std::string("envoyé depuis la page").size());
  EXPECT_TRUE(listed[0]["lastModified"].is_number_integer());
  EXPECT_EQ(p.value("rename_entry", {{"from", "/Docs/Nouveau/rapport.txt"}, {"to", "/Docs/Nouveau/final.txt"}}),
            nullptr);
  // invoke rather than value, because this rename is meant to fail: final.txt already exists after
  // the rename above.
  json taken = p.invoke("rename_entry", {{"from", "/Docs/note.txt"}, {"to", "/Docs/Nouveau/final.txt"}});
  EXPECT_EQ(taken["ok"], false);
  EXPECT_EQ(taken["error"]["code"], "already_exists") << taken.dump();

  // download_file answers the local path it wrote, in the sync folder.
  json downloaded = p.value("download_file", {{"path", "/Docs/Nouveau/final.txt"}});
  ASSERT_TRUE(downloaded.is_string());
  EXPECT_EQ(fs::path(downloaded.get<std::string>()).parent_path(), p.root);
  EXPECT_EQ(test::read_file(downloaded.get<std::string>()), "envoyé depuis la page");

  // open_file of another zone's file: a preview, opened by the desktop's handler.
  json preview = p.value("open_file", {{"path", "/Autre/apercu.txt"}});
  ASSERT_TRUE(preview.is_string());
  EXPECT_EQ(fs::path(preview.get<std::string>()).parent_path().filename(), "apercu");
  std::vector<std::string> seen;
  // Polls the handler's record every 25 ms; a timeout is caught by the size assertion below.
  wait_for_event([&] { return !(seen = read_lines(p.opened)).empty(); }, kEventDeadline, std::chrono::milliseconds(25));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("apercu.txt"), std::string::npos) << seen[0];

  // delete_entry, and a failure's shape.
  EXPECT_EQ(p.value("delete_entry", {{"path", "/Docs/Nouveau"}}), nullptr);
  // The folder deleted just above no longer lists, which gives the failure shape: an error with
  // exactly code then message.
  json missing = p.invoke("list_dir", {{"path", "/Docs/Nouveau"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(keys_of(missing["error"]), (std::vector<std::string>{"code", "message"}));
  EXPECT_EQ(missing["error"]["code"], "not_found");

  // The setters answer the session record.
  json info = p.value("set_sync_zone", {{"path", "/Docs"}});
  expect_session(info);
  EXPECT_EQ(info["syncZone"], "/Docs");
  info = p.value("set_notifications", {{"enabled", true}});
  expect_session(info);
  EXPECT_EQ(info["notifications"], true);
  const fs::path other = p.home.path() / "Autre dossier";
  fs::create_directories(other);
  info = p.value("set_sync_root", {{"path", other.string() + "/"}});
  expect_session(info);
  // The trailing slash is kept as given, unlike the hosts below.
  EXPECT_EQ(info["syncRoot"], other.string() + "/");
  json relative = p.invoke("set_sync_root", {{"path", "relatif"}});
  EXPECT_EQ(relative["ok"], false);
  EXPECT_EQ(relative["error"]["code"], "other");
  info = p.value("set_hosts", {{"webdavUrl", p.drive.base_url() + "/"}, {"appUrl", "https://app.example.org/"}});
  expect_session(info);
  // set_hosts drops the trailing slash of each address: base_url() + "/" comes back as base_url().
  EXPECT_EQ(info["webdavUrl"], p.drive.base_url());
  EXPECT_EQ(info["appUrl"], "https://app.example.org");
  EXPECT_EQ(info["connected"], true);
  // The rebuilt session still reaches the drive.
  EXPECT_TRUE(p.value("list_dir", {{"path", "/Docs"}}).is_array());

  // Through the real view a NUL arrives whole, and the argument is refused at the door instead of
  // cutting the path: nothing reaches the drive or settings.json.
  struct Refused {
    const char* cmd;
    json args;
    const char* message;
  };
  // The length arguments keep the NUL inside each string; "/Docs/a\0b" is 9 bytes and
  // "/etc/passwd\0x" is 13, where the C-string constructor would stop at the NUL.
  const Refused refused[] = {
      {"create_folder", {{"path", std::string("/Docs/a\0b", 9)}},
       "Chemin distant invalide : caractère de contrôle U+0000 refusé."},
      {"upload_file", {{"folder", "/Docs"}, {"localPath", std::string("/etc/passwd\0x", 13)}},
       "Chemin de fichier invalide : caractère de contrôle U+0000 refusé."},
      {"set_sync_zone", {{"path", "~/x"}},
       "Zone invalide : « ~/x » (une zone s'écrit « / » suivi de son nom, comme « /Mon Drive »)."},
  };
  for (const Refused& c : refused) {
    // Each refusal must match the whole answer, message included.
    EXPECT_EQ(p.invoke(c.cmd, c.args), (json{{"ok", false}, {"error", {{"code", "other"}, {"message", c.message}}}}))
        << c.cmd;
  }
  const std::string settings_text =
      test::read_file(p.home.path() / "config" / "com.tolvrane.drive" / "settings.json");
  // The refused "~/x" did not replace the zone saved earlier.
  EXPECT_EQ(json::parse(settings_text)["syncZone"], "/Docs");
  // A last request of its own, so that everything before it has been logged.
  p.drive.make_dir("Fin");
  EXPECT_TRUE(p.value("list_dir", {{"path", "/Fin"}}).is_array());
  bool last_logged = false;
  // Up to 100 tries 50 ms apart, about five seconds, for the /Fin request to show in the log.
  for (int i = 0; i < 100 && !last_logged; ++i) {
    for (const auto& r : p.drive.logged_requests()) last_logged = last_logged || r.path.find("/Fin") != std::string::npos;
    if (!last_logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(last_logged);
  // No logged path may hold either refused argument, which shows nothing reached the drive cut at
  // the NUL.
  for (const auto& r : p.drive.logged_requests()) {
    EXPECT_EQ(r.path.find("passwd"), std::string::npos) << r.method << " " << r.path;
    EXPECT_EQ(r.path.find("/Docs/a"), std::string::npos) << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace tolvrane::e2e

// The five setters on a real state database and a real settings.json: which changes empty the
// database, what is saved, when a pass starts, and what a refused save leaves.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/scheduler.h"
#include "auth/credentials.h"
#include "commands/settings_commands.h"
#include "config/settings.h"
#include "doubles.h"
#include "env.h"
#include "file_helpers.h"
#include "memory_credentials.h"
#include "paths.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Setters : ::testing::Test {
  test::TempDir dir;
  fs::path config = dir.path() / "config";
  std::shared_ptr<test::RecordingEventSink> events = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<test::MemoryCredentialStore> credentials = std::make_shared<test::MemoryCredentialStore>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  AppHandle app;

  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    fs::create_directories(config / "com.tolvrane.drive");
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    Settings s = default_settings();
    s.webdav_url = "https://dav.example.org/remote";
    s.app_url = "https://app.example.org";
    s.sync_root = "/home/ana/Drive";
    s.sync_zone = "/Docs";
    app.state = std::make_shared<AppState>(s, *store);
    app.events = events;
    app.credentials = credentials;
    // Passes are counted, never run: nothing here may reach a network address.
    auto driver = std::make_shared<PassDriver>();
    driver->run = [runs = runs](const PassContext&) -> Result<SyncReport> {
      runs->fetch_add(1);
      return SyncReport{};
    };
    driver->started = [started = started] { started->fetch_add(1); };
    app.pass_driver = driver;
    // A session, so that a started pass gets as far as the driver.
    auto client = WebDavClient::open_session("http://127.0.0.1:9", "ana@example.org", "jeton");
    ASSERT_TRUE(client.ok());
    app.state->client.set(std::move(client).value());
    add_row();
  }

  // The watcher's restart and a started pass run on threads of their own and hold the state (and
  // its open database) a while after a setter answers; the folder goes only once they let go, or
  // the database's journal files would come back into it.
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app.state.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(app.state.use_count(), 1) << "work started by a setter still holds the state";
  }

  AppState& state() { return *app.state; }
  void add_row() {
    EntryRow row;
    row.path = "/Docs/a.txt";
    ASSERT_TRUE(state().store.upsert_entry(row).ok());
  }
  std::size_t rows() {
    auto loaded = state().store.load_entries();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded->rows.size() : 0;
  }
  Settings saved() {
    auto text = test::read_file(config / "com.tolvrane.drive" / "settings.json");
    auto parsed = parse_settings(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Settings{};
  }
  // Passes run since the last call, waiting up to `wait` for the first; the counts restart.
  int passes(std::chrono::milliseconds wait = 3s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (runs->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // The pass has run; let it finish so the next call's pass is not taken for an overlap.
    while (state().sync_running.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    started->store(0);
    return runs->exchange(0);
  }
  // Passes started since the last call. A setter starts its pass before it answers (the pass
  // itself then runs on a thread of its own), so nothing is left to wait for.
  int no_pass() { return started->exchange(0); }
  // Makes the next save fail: a folder stands where settings.json goes.
  void refuse_saves() {
    fs::remove_all(config / "com.tolvrane.drive" / "settings.json");
    fs::create_directories(config / "com.tolvrane.drive" / "settings.json" / "x");
  }
};

std::string without_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

TEST(SameFolder, ByComponentsWithLinuxRules) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/home/ana/Drive", "/home/ana/Drive", true},
      {"/home/ana/Drive", "/home/ana/Drive/", true},
      {"/home/ana/Drive", "/home/ana/Drive//", true},
      {"/home/ana/Drive", "/home//ana/Drive", true},
      {"/home/ana/Drive", "//home/ana/Drive", true},
      {"/home/ana/Drive", "/home/./ana/Drive/.", true},
      {"/home/ana/Drive", "/home/ana/drive", false},
      {"/home/ana/Drive", "/home/ana/Drive/..", false},
      {"/home/ana/Drive", "/home/ana/x/../Drive", false},
      {"/home/ana/Drive", "/home/ana\\Drive", false},
      {"/home/ana/Drive", "/home/ana/Drive\\", false},
      {"/home/ana/Drive", "home/ana/Drive", false},
      {"/", "//", true},
      {"/", "/.", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_folder(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(Setters, SetSyncRootClearsOnlyForAnotherFolder) {
  struct Case {
    const char* path;
    bool keeps_rows;
  };
  const Case cases[] = {
      {"/home/ana/Drive/", true},  {"/home/ana//Drive", true},       {"/home/ana/./Drive", true},
      {"/home/ana/drive", false},  {"/home/ana/Drive/..", false},    {"/home/ana\\Drive", false},
      {"/home/ana/Autre", false},
  };
  for (const Case& c : cases) {
    state().settings.lock()->sync_root = "/home/ana/Drive";
    if (rows() == 0) add_row();
    runs->store(0);
    auto info = set_sync_root(app, c.path);
    ASSERT_TRUE(info.ok()) << c.path << ": " << info.error().debug();
    EXPECT_EQ(info->sync_root, c.path) << "the new text is stored even when it names the same folder";
    EXPECT_EQ(rows(), c.keeps_rows ? 1u : 0u) << c.path;
    EXPECT_EQ(saved().sync_root, fs::path(c.path));
    EXPECT_GE(passes(), 1) << c.path;
  }
  // No folder set before: the rows go.
  state().settings.lock()->sync_root.reset();
  add_row();
  ASSERT_TRUE(set_sync_root(app, "/home/ana/Drive").ok());
  EXPECT_EQ(rows(), 0u);
}

TEST_F(Setters, SetSyncRootRefusesRelativePathsAndNulBeforeAnythingChanges) {
  for (const std::string& path : {std::string(""), std::string("Drive"), std::string("./Drive"),
                                 std::string("~/Drive"), std::string("/home/ana\0/x", 12)}) {
    runs->store(0);
    auto info = set_sync_root(app, path);
    ASSERT_FALSE(info.ok()) << path;
    EXPECT_EQ(info.error().kind(), ErrorKind::Other);
    EXPECT_EQ(state().settings.get().sync_root, fs::path("/home/ana/Drive"));
    EXPECT_EQ(rows(), 1u);
    EXPECT_FALSE(fs::exists(config / "com.tolvrane.drive" / "settings.json"));
    EXPECT_EQ(no_pass(), 0);
  }
}

// With the home folder or one of the agent's own as sync folder, a pass would send settings.json,
// state.db with its journals, the instance lock and the logs to the drive, and every later pass
// would send them again.
TEST_F(Setters, SetSyncRootRefusesTheAgentsOwnFoldersBeforeAnythingChanges) {
  const fs::path home = dir.path() / "maison";
  test::ScopedEnv home_env("HOME", home.c_str());
  test::ScopedEnv cache_env("XDG_CACHE_HOME", nullptr);
  test::ScopedEnv state_env("XDG_STATE_HOME", nullptr);
  test::ScopedEnv data_env("XDG_DATA_HOME", nullptr);
  const fs::path own_config = config / "com.tolvrane.drive";  // XDG_CONFIG_HOME is the fixture's
  const fs::path own_cache = home / ".cache" / "com.tolvrane.drive";
  const fs::path own_state = home / ".local" / "state" / "com.tolvrane.drive";
  const fs::path view_data = home / ".local" / "share" / "tolvrane-drive";
  const fs::path view_cache = home / ".cache" / "tolvrane-drive";
  fs::create_directories(own_state / "logs");
  fs::create_directories(view_data);
  fs::create_directories(home / "Documents");
  fs::create_directory_symlink(home, dir.path() / "lien-maison");
  fs::create_directory_symlink(home / ".local", home / "Documents" / "local");

  const std::string choose = " ; choisissez un dossier réservé à la synchronisation.";
  auto refusal = [&](const fs::path& path, const std::string& why, const fs::path& own) {
    return "Dossier local refusé : « " + path.string() + " » " + why + " (" + own.string() + ")" + choose;
  };
  const std::string holds = "contient les fichiers de Tolvrane Drive lui-même";
  const std::string inside = "se trouve dans les fichiers de Tolvrane Drive lui-même";
  const std::string is = "est un dossier de Tolvrane Drive lui-même";
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {"/", "Dossier local refusé : « / » est la racine du système" + choose},
      {"//.", "Dossier local refusé : « //. » est la racine du système" + choose},
      {home, refusal(home, holds, own_cache)},
      {home.string() + "/", refusal(home.string() + "/", holds, own_cache)},
      {home / "Documents" / "..", refusal(home / "Documents" / "..", holds, own_cache)},
      {dir.path() / "lien-maison", refusal(dir.path() / "lien-maison", holds, own_cache)},
      {dir.path(), refusal(dir.path(), holds, own_config)},
      {config, refusal(config, holds, own_config)},
      {own_config, refusal(own_config, is, own_config)},
      {own_config / "Drive", refusal(own_config / "Drive", inside, own_config)},
      {own_cache / "apercu", refusal(own_cache / "apercu", inside, own_cache)},
      {own_state / "logs", refusal(own_state / "logs", inside, own_state)},
      {home / ".local", refusal(home / ".local", holds, own_state)},
      {view_data, refusal(view_data, is, view_data)},
      {view_cache / "WebKitCache", refusal(view_cache / "WebKitCache", inside, view_cache)},
      {home / "Documents" / "local" / "share", refusal(home / "Documents" / "local" / "share", holds, view_data)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto info = set_sync_root(app, c.path.native());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), ErrorKind::Other);
    EXPECT_EQ(info.error().message(), c.message);
    EXPECT_EQ(state().settings.get().sync_root, fs::path("/home/ana/Drive"));
    EXPECT_EQ(rows(), 1u);
    EXPECT_FALSE(fs::exists(own_config / "settings.json"));
    EXPECT_EQ(no_pass(), 0);
  }
  // Folders of the user's own beside them, whatever their names begin with.
  for (const fs::path& mine : {home / "Documents", fs::path(own_config.string() + "-copie"), home / ".cache" / "autre"}) {
    auto info = set_sync_root(app, mine.native());
    ASSERT_TRUE(info.ok()) << mine << ": " << info.error().debug();
    EXPECT_EQ(saved().sync_root, mine);
    EXPECT_GE(passes(), 1);
  }
}

TEST_F(Setters, SetSyncRootRestartsTheWatcherOnTheNewFolder) {
  const fs::path folder = dir.path() / "nouveau";
  fs::create_directories(folder / "sous");
  ASSERT_TRUE(set_sync_root(app, folder.native()).ok());
  // The watcher is set up in the background; once it watches, a change below raises the flag.
  bool raised = false;
  for (int i = 0; i < 300 && !raised; ++i) {
    state().local_changed = false;
    test::write_file(folder / "sous" / ("f" + std::to_string(i)), "x");
    std::this_thread::sleep_for(10ms);
    raised = state().local_changed.load();
  }
  EXPECT_TRUE(raised);
}

TEST_F(Setters, SetSyncRootAnswersWithoutWaitingForTheWatchersSetUp) {
  // While the watcher's slot is held (as a long recursive set-up would hold it), the command still
  // answers: the restart happens on another thread.
  const fs::path folder = dir.path() / "grand";
  fs::create_directories(folder);
  std::future<Result<SessionInfo>> answer;
  {
    auto slot = state().watcher.lock();
    answer = std::async(std::launch::async, [&] { return set_sync_root(app, folder.native()); });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "set_sync_root waited for the watcher";
  }
  EXPECT_TRUE(answer.get().ok());
}

TEST_F(Setters, SetSyncZoneComparesExactBytes) {
  struct Case {
    std::optional<std::string> before;
    const char* path;
    bool keeps_rows;
  };
  const Case cases[] = {
      {"/Docs", "/Docs", true}, {"/Docs", "/docs", false}, {"/Docs", "/Docs ", false},
      {"/Docs", "/Autre", false}, {std::nullopt, "/Docs", false},
  };
  for (const Case& c : cases) {
    state().settings.lock()->sync_zone = c.before;
    if (rows() == 0) add_row();
    runs->store(0);
    auto info = set_sync_zone(app, c.path);
    ASSERT_TRUE(info.ok()) << c.path;
    EXPECT_EQ(info->sync_zone, std::optional<std::string>(c.path));
    EXPECT_EQ(rows(), c.keeps_rows ? 1u : 0u) << c.path;
    EXPECT_EQ(saved().sync_zone, std::optional<std::string>(c.path));
    EXPECT_GE(passes(), 1);
  }
}

TEST_F(Setters, SetZoneWritableKeepsAPathInAtMostOneList) {
  using List = std::vector<std::string>;
  struct Case {
    List writable_before, readonly_before;
    std::optional<bool> writable;
    List writable_after, readonly_after;
  };
  const Case cases[] = {
      {{}, {}, true, {"/Z"}, {}},
      {{"/Z"}, {}, false, {}, {"/Z"}},
      {{}, {"/Z"}, std::nullopt, {}, {}},
      {{"/Z", "/A", "/Z"}, {"/Z"}, true, {"/A", "/Z"}, {}},
      {{"/z", "/Z/"}, {"/A"}, false, {"/z", "/Z/"}, {"/A", "/Z"}},
  };
  for (const Case& c : cases) {
    {
      auto s = state().settings.lock();
      s->forced_writable = c.writable_before;
      s->forced_readonly = c.readonly_before;
    }
    runs->store(0);
    ASSERT_TRUE(set_zone_writable(app, "/Z", c.writable).ok());
    EXPECT_EQ(state().settings.get().forced_writable, c.writable_after);
    EXPECT_EQ(state().settings.get().forced_readonly, c.readonly_after);
    EXPECT_EQ(saved().forced_writable, c.writable_after);
    EXPECT_EQ(saved().forced_readonly, c.readonly_after);
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(no_pass(), 0);
  }
}

TEST_F(Setters, SetNotifications) {
  auto info = set_notifications(app, false);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->notifications);
  EXPECT_FALSE(saved().notifications);
  EXPECT_EQ(no_pass(), 0);
  EXPECT_EQ(rows(), 1u);
}

TEST_F(Setters, ARefusedSaveKeepsTheChangeInMemoryAndStartsNoPass) {
  refuse_saves();
  struct Case {
    const char* what;
    std::function<Status()> call;
    std::function<bool(const Settings&)> changed;
  };
  const Case cases[] = {
      {"set_sync_root", [&] { return Status(set_sync_root(app, "/home/ana/Autre").error()); },
       [](const Settings& s) { return s.sync_root == fs::path("/home/ana/Autre"); }},
      {"set_sync_zone", [&] { return Status(set_sync_zone(app, "/Autre").error()); },
       [](const Settings& s) { return s.sync_zone == "/Autre"; }},
      {"set_zone_writable", [&] { return set_zone_writable(app, "/Z", true); },
       [](const Settings& s) { return s.forced_writable == std::vector<std::string>{"/Z"}; }},
      {"set_notifications", [&] { return Status(set_notifications(app, false).error()); },
       [](const Settings& s) { return !s.notifications; }},
      {"set_hosts", [&] { return Status(set_hosts(app, "https://autre.example.org/", "https://a/").error()); },
       [](const Settings& s) { return s.webdav_url == "https://autre.example.org" && s.app_url == "https://a"; }},
  };
  for (const Case& c : cases) {
    runs->store(0);
    Status done = c.call();
    ASSERT_FALSE(done.ok()) << c.what;
    EXPECT_EQ(done.error().kind(), ErrorKind::Other) << c.what;
    EXPECT_TRUE(c.changed(state().settings.get())) << c.what;
    EXPECT_EQ(no_pass(), 0) << c.what;
  }
  // The answer of the next successful call shows what is in memory.
  EXPECT_EQ(session_info(state()).webdav_url, "https://autre.example.org");
}

TEST_F(Setters, SetHostsTrimsTrailingSlashesOnly) {
  struct Case {
    const char* given;
    const char* stored;
  };
  const Case cases[] = {
      {"https://dav.example.org/remote///", "https://dav.example.org/remote"},
      {"https://dav.example.org/ ", "https://dav.example.org/ "},
  };
  for (const Case& c : cases) {
    auto info = set_hosts(app, c.given, "https://app.example.org//");
    ASSERT_TRUE(info.ok()) << c.given;
    EXPECT_EQ(info->webdav_url, c.stored);
    EXPECT_EQ(info->app_url, "https://app.example.org");
    EXPECT_EQ(saved().webdav_url, c.stored);
  }
}

// Only http and https addresses are taken: a drive at another scheme, or a web application
// whose address the pairing would hand to another program with the pairing state.
TEST_F(Setters, SetHostsRefusesAddressesThatAreNotHttp) {
  const std::string bad_webdav = "Adresse WebDAV invalide : seules les adresses http:// et https:// sont acceptées.";
  const std::string bad_app = "Adresse de l'application invalide : seules les adresses http:// et https:// sont acceptées.";
  struct Case {
    const char* webdav;
    const char* app;
    const std::string& error;
  };
  const Case cases[] = {
      {"file:///home/ana/Drive", "https://app.example.org", bad_webdav},
      {"tolvrane://ouvrir", "https://app.example.org", bad_webdav},
      {"ftp://dav.example.org", "https://app.example.org", bad_webdav},
      {"dav.example.org/remote", "https://app.example.org", bad_webdav},
      {"///", "https://app.example.org", bad_webdav},  // nothing left once the slashes go
      {"https:///", "https://app.example.org", bad_webdav},
      {"https://autre.example.org", "file:///etc/passwd", bad_app},
      {"https://autre.example.org", "ms-settings:privacy", bad_app},
      {"https://autre.example.org", "javascript:alert(1)", bad_app},
      {"https://autre.example.org", "", bad_app},
      {"file:///x", "tolvrane:x", bad_webdav},
  };
  const auto before = state().client.get();
  ASSERT_TRUE(before.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.webdav) + " | " + c.app);
    auto refused = set_hosts(app, c.webdav, c.app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
    EXPECT_EQ(refused.error().message(), c.error);
    // Nothing changed: in memory, on disk, in the database, in the session.
    Settings now = state().settings.get();
    EXPECT_EQ(now.webdav_url, "https://dav.example.org/remote");
    EXPECT_EQ(now.app_url, "https://app.example.org");
    EXPECT_FALSE(fs::exists(config / "com.tolvrane.drive" / "settings.json"));
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(WebDavClientAccess::http(*state().client.get()), WebDavClientAccess::http(*before));
  }
  // Scheme letter case does not count.
  auto info = set_hosts(app, "HTTPS://autre.example.org/", "Http://localhost:3000");
  ASSERT_TRUE(info.ok()) << info.error().debug();
  EXPECT_EQ(saved().webdav_url, "HTTPS://autre.example.org");
}

// Plain http carries the token as it is: to this computer only. Elsewhere the address is refused
// before anything changes; on this computer it is taken as before.
TEST_F(Setters, SetHostsTakesPlainHttpForThisComputerOnly) {
  const std::string tail =
      "une adresse http:// n'est acceptée que vers cet ordinateur (localhost, 127.0.0.1, ::1) ; ailleurs le jeton "
      "passerait en clair sur le réseau. Utilisez une adresse https://.";
  const std::string bad_webdav = "Adresse WebDAV invalide : " + tail;
  const std::string bad_app = "Adresse de l'application invalide : " + tail;
  struct Case {
    const char* webdav;
    const char* app;
    const std::string* error;  // none: taken
  };
  const Case cases[] = {
      {"http://dav.example.org/remote", "https://app.example.org", &bad_webdav},
      {"HTTP://dav.example.org", "https://app.example.org", &bad_webdav},
      {"http://192.168.1.20:8080/dav", "https://app.example.org", &bad_webdav},
      {"http://10.0.0.1", "https://app.example.org", &bad_webdav},
      {"http://0.0.0.0:8080", "https://app.example.org", &bad_webdav},
      {"http://127.0.0.1.example.org", "https://app.example.org", &bad_webdav},
      {"http://localhost.example.org", "https://app.example.org", &bad_webdav},
      {"http://127.0.0.1@dav.example.org", "https://app.example.org", &bad_webdav},
      {"http://[::ffff:10.0.0.1]", "https://app.example.org", &bad_webdav},
      {"http://[fe80::1]", "https://app.example.org", &bad_webdav},
      {"http://dav .example.org", "https://app.example.org", &bad_webdav},  // a host that cannot be read
      {"https://dav.example.org", "http://app.example.org", &bad_app},
      {"https://dav.example.org", "http://192.168.1.20:3000", &bad_app},
      {"http://127.0.0.1:8080/dav", nullptr, nullptr},
      {"http://127.45.6.7:8080", nullptr, nullptr},
      {"http://localhost:8080/dav/", nullptr, nullptr},
      {"http://LOCALHOST:8080", nullptr, nullptr},
      {"http://[::1]:8080/dav", nullptr, nullptr},
      {"http://ana@127.0.0.1:8080", nullptr, nullptr},
      {"https://dav.example.org", "http://127.0.0.1:3000", nullptr},
      {"https://dav.example.org", "http://localhost:3000", nullptr},
  };
  for (const Case& c : cases) {
    const std::string application = c.app ? c.app : "https://app.example.org";
    SCOPED_TRACE(std::string(c.webdav) + " | " + application);
    const Settings before = state().settings.get();
    const auto client_before = state().client.get();
    auto answer = set_hosts(app, c.webdav, application);
    if (c.error) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().kind(), ErrorKind::Other);
      EXPECT_EQ(answer.error().message(), *c.error);
      EXPECT_EQ(state().settings.get(), before);
      EXPECT_FALSE(fs::exists(config / "com.tolvrane.drive" / "settings.json"));  // the refusals come first
      EXPECT_EQ(rows(), 1u);
      EXPECT_EQ(WebDavClientAccess::http(*state().client.get()), WebDavClientAccess::http(*client_before));
      EXPECT_EQ(no_pass(), 0);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error().debug();
      EXPECT_EQ(saved().webdav_url, without_slashes(c.webdav));
      EXPECT_GE(passes(), 1);
      if (rows() == 0) add_row();
    }
  }
  EXPECT_EQ(saved().webdav_url, "https://dav.example.org");
}

TEST_F(Setters, SetHostsRebuildsTheSessionFromTheStoredToken) {
  state().settings.lock()->username = "ana@example.org";
  ASSERT_TRUE(store_token(*credentials, "ana@example.org", "jeton").ok());
  auto old = WebDavClient::open_session("https://dav.example.org/remote", "ana@example.org", "jeton");
  ASSERT_TRUE(old.ok());
  state().client.set(*old);

  // Same address, new web application: no clearing, but a new session and a pass.
  auto info = set_hosts(app, "https://dav.example.org/remote/", "https://nouvelle.example.org");
  ASSERT_TRUE(info.ok()) << info.error().debug();
  EXPECT_EQ(rows(), 1u);
  auto now = state().client.get();
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(WebDavClientAccess::http(*now), WebDavClientAccess::http(*old)) << "the session was not rebuilt";
  EXPECT_EQ(now->base_url(), "https://dav.example.org/remote");
  EXPECT_EQ(now->token(), "jeton");
  EXPECT_GE(passes(), 1);

  // Another address: the rows go and the session follows it.
  runs->store(0);
  ASSERT_TRUE(set_hosts(app, "https://autre.example.org", "https://nouvelle.example.org").ok());
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(state().client.get()->base_url(), "https://autre.example.org");
  EXPECT_GE(passes(), 1);

  // No token stored any more: the settings change, the previous session stays as it was.
  add_row();
  ASSERT_TRUE(delete_token(*credentials, "ana@example.org").ok());
  ASSERT_TRUE(set_hosts(app, "https://troisieme.example.org", "https://nouvelle.example.org").ok());
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(state().client.get()->base_url(), "https://autre.example.org");
  EXPECT_GE(passes(), 1);

  // A credential store that fails: its error, settings saved, no pass.
  credentials->fail_next_read(AppError::keychain("trousseau verrouillé"));
  runs->store(0);
  auto refused = set_hosts(app, "https://quatrieme.example.org", "https://nouvelle.example.org");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Keychain);
  EXPECT_EQ(saved().webdav_url, "https://quatrieme.example.org");
  EXPECT_EQ(no_pass(), 0);
}

}  // namespace
}  // namespace tolvrane

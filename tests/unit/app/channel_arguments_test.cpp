// Every text argument is checked before its command does anything: paths, names, zones and
// addresses with control characters, zones not of the zone list's form, texts larger than their
// command can use, and names the engine keeps for itself. Each call goes through the page's real
// channel to a signed-in agent whose drive is a server of the test's own; each is answered with the
// command's own French error, and nothing is saved, sent, written or started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/channel.h"
#include "app/plugins.h"
#include "config/settings.h"
#include "doubles.h"
#include "env.h"
#include "file_helpers.h"
#include "memory_credentials.h"
#include "paths.h"
#include "scripted_server.h"
#include "state/store.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs spawned tasks and main-thread callbacks at once on the caller's thread, so a command
// finishes and replies inside handle_page_message and send can require exactly one reply.
class InlineExecutor final : public CommandExecutor {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void to_main(std::function<void()> fn) override { fn(); }
};

// Builds a signed-in agent whose every observable piece can be compared afterwards. Its config and
// home are in a temporary folder, its drive is a scripted server, it has a store with one entry
// row, a client holding a known token, and a pass driver that only counts starts.
struct ArgumentChecks : ::testing::Test {
  test::TempDir dir;
  // Config goes under the temporary folder, so a settings file written by a wrongly accepted call
  // would appear at the path expect_nothing_done checks.
  test::ScopedEnv config_env{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  test::ScopedEnv home_env{"HOME", (dir.path() / "maison").c_str()};
  test::ScopedEnv cache_env{"XDG_CACHE_HOME", nullptr};
  test::ScopedEnv state_env{"XDG_STATE_HOME", nullptr};
  test::ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
  test::ScriptedServer drive;
  InlineExecutor executor;
  app::PluginHost plugins;
  app::ChannelContext ctx;
  // Shared so the driver's started callback can hold its own copy; expect_nothing_done requires it
  // to stay at zero.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  fs::path local = dir.path() / "Drive";
  Settings initial;

  void SetUp() override {
    test::ensure_loopback_without_proxy();
    // The config folder exists beforehand, so a missing folder cannot be what keeps settings.json
    // from being written.
    fs::create_directories(dir.path() / "config" / "com.tolvrane.drive");
    fs::create_directories(local);
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    initial = default_settings();
    initial.webdav_url = drive.url();
    initial.app_url = "https://app.example.org";
    initial.username = "alice@example.org";
    initial.sync_root = local;
    initial.sync_zone = "/Docs";
    auto state = std::make_shared<AppState>(initial, *store);
    // The single row "/Docs/a.txt" is what rows() must still count after each case, so a command
    // that added or removed an entry would show.
    EntryRow row;
    row.path = "/Docs/a.txt";
    ASSERT_TRUE(state->store.upsert_entry(row).ok());
    // The session uses the scripted server's address and the token "jeton"; expect_nothing_done
    // checks both, so a refused set_hosts or connect_with_token must not replace the client.
    auto client = WebDavClient::open_session(drive.url(), "alice@example.org", "jeton");
    ASSERT_TRUE(client.ok());
    state->client.set(std::move(client).value());
    ctx.app.state = state;
    ctx.app.events = std::make_shared<test::RecordingEventSink>();
    ctx.app.credentials = std::make_shared<test::MemoryCredentialStore>();
    // Passes are counted, never run.
    auto driver = std::make_shared<PassDriver>();
    // A pass that does nothing and reports nothing; only the started callback below records that
    // one was asked for.
    driver->run = [](const PassContext&) -> Result<SyncReport> { return SyncReport{}; };
    driver->started = [started = started] { started->fetch_add(1); };
    ctx.app.pass_driver = driver;
    // The page's real permission table, so each command is refused by its own argument check and
    // not by the table.
    ctx.permissions = &app::page_permissions();
    ctx.executor = &executor;
    plugins.version = "0.2.0";
    ctx.plugins = &plugins;
  }

  // Waits up to 20 seconds, polling every 10 ms, until the fixture holds the only reference to the
  // state; a use count above one means some task still holds a copy.
  void TearDown() override {
    // A call that was wrongly taken would have left work holding the state; let it end first.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ctx.app.state.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Posts the raw text as coming from the main window at the app's own address, requires exactly
  // one reply, and returns it parsed, or a null JSON if none came.
  json send(const std::string& message) {
    std::optional<std::string> reply;
    int replies = 0;
    app::handle_page_message(ctx, app::PageSource{"main", "main", "tolvrane://localhost/"}, message,
                             [&](std::string r) {
                               reply = std::move(r);
                               ++replies;
                             });
    EXPECT_EQ(replies, 1);
    return reply ? json::parse(*reply) : json();
  }
  // Wraps the command and its arguments in the envelope with id 7 that the channel expects.
  json call(const std::string& cmd, json args) {
    return send(json{{"id", 7}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
  }
  // A command's own failure form: ok false and an error object with code "other" and the French
  // message, unlike the channel's refusals, whose error is a bare string.
  static json failure(const std::string& message) {
    return json{{"ok", false}, {"error", {{"code", "other"}, {"message", message}}}};
  }

  // Returns 0 when the entries cannot be loaded; the failed expectation here then marks the test
  // as failing.
  std::size_t rows() {
    auto loaded = ctx.app.state->store.load_entries();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded->rows.size() : 0;
  }
  // Nothing was saved, sent, written or started, and the agent's state is as it was.
  void expect_nothing_done() {
    // Settings must equal the ones built in SetUp field for field, so a refused set_sync_zone,
    // set_sync_root or set_hosts changed nothing in memory.
    EXPECT_EQ(ctx.app.state->settings.get(), initial);
    EXPECT_FALSE(fs::exists(dir.path() / "config" / "com.tolvrane.drive" / "settings.json"));
    EXPECT_EQ(rows(), 1u);
    // The streamed message is only built when the expectation fails, that is when the list is not
    // empty, so front() is never read from an empty list.
    EXPECT_TRUE(drive.requests().empty()) << drive.requests().front().method << " " << drive.requests().front().target;
    // The local sync folder stays empty: no download or local copy wrote into it.
    EXPECT_TRUE(fs::is_empty(local));
    EXPECT_EQ(started->load(), 0);
    auto client = ctx.app.state->client.get();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->base_url(), drive.url());
    EXPECT_EQ(client->token(), "jeton");
  }
};

// Each case is sent, must be answered with exactly its command's failure text, and is followed by
// the full check of the agent's state, so a case that did anything fails at that case under its
// own trace.
TEST_F(ArgumentChecks, EachRefusedArgumentIsTheCommandsOwnErrorAndChangesNothing) {
  const fs::path file = dir.path() / "rapport.txt";
  test::write_file(file, "contenu");
  // Files with reserved names really exist, so upload_file gets past reading the file and is
  // refused for the name alone.
  test::write_file(dir.path() / ".tolvrane-notes", "x");
  test::write_file(dir.path() / "devis.tolvrane-part", "x");
  // Built with an explicit length of one, since a string made from "\0" alone would be empty.
  const std::string nul("\0", 1);
  // A control character is reported by its label and its code point, for example "Chemin distant
  // invalide : caractère de contrôle U+000A refusé."
  auto control = [](const char* label, const char* code) {
    return std::string(label) + " : caractère de contrôle " + code + " refusé.";
  };
  auto too_large = [](const char* label, std::size_t size, std::size_t limit) {
    return std::string(label) + " : " + std::to_string(size) + " octets, au-delà des " + std::to_string(limit) +
           " acceptés.";
  };
  auto zone = [](const std::string& path) {
    return "Zone invalide : « " + path + " » (une zone s'écrit « / » suivi de son nom, comme « /Mon Drive »).";
  };
  // The name quoted is the last path part only, without a trailing slash, followed by what the
  // command did not do.
  auto reserved = [](const char* name, const char* what) {
    return std::string("« ") + name + " » est un nom réservé à Tolvrane Drive : " + what;
  };
  const char* remote = "Chemin distant invalide";
  struct Case {
    const char* cmd;
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A NUL cut the path: /etc/passwd was read and "…/passwd%00x" created on the drive.
      {"upload_file", {{"folder", "/Docs"}, {"localPath", "/etc/passwd" + nul + "x"}},
       control("Chemin de fichier invalide", "U+0000")},
      {"upload_file", {{"folder", "/Docs\n"}, {"localPath", file.string()}}, control(remote, "U+000A")},
      {"create_folder", {{"path", "/Docs/a" + nul + "b"}}, control(remote, "U+0000")},
      {"create_folder", {{"path", "/Docs/a\tb"}}, control(remote, "U+0009")},
      {"rename_entry", {{"from", "/Docs/a.txt"}, {"to", "/Docs/b\rc.txt"}}, control(remote, "U+000D")},
      {"rename_entry", {{"from", "/Docs/a\x7f"}, {"to", "/Docs/b.txt"}}, control(remote, "U+007F")},
      {"delete_entry", {{"path", "/Docs/a" + nul}}, control(remote, "U+0000")},
      {"list_dir", {{"path", "/Docs\x1b"}}, control(remote, "U+001B")},
      {"download_file", {{"path", "/Docs/a" + nul + ".txt"}}, control(remote, "U+0000")},
      {"open_file", {{"path", "/Docs/a\n.txt"}}, control(remote, "U+000A")},
      {"local_copy", {{"path", "/Docs/a" + nul}}, control(remote, "U+0000")},
      {"set_sync_root", {{"path", local.string() + nul + "/x"}}, control("Chemin de dossier invalide", "U+0000")},
      {"set_sync_zone", {{"path", "/Docs" + nul}}, control("Zone invalide", "U+0000")},
      {"set_zone_writable", {{"path", "/Docs\n"}, {"writable", true}}, control("Zone invalide", "U+000A")},
      {"set_hosts", {{"webdavUrl", drive.url() + "\r\nX: y"}, {"appUrl", "https://app.example.org"}},
       control("Adresse WebDAV invalide", "U+000D")},
      {"set_hosts", {{"webdavUrl", drive.url()}, {"appUrl", "https://app.example.org" + nul}},
       control("Adresse de l'application invalide", "U+0000")},
      {"connect_with_token", {{"username", "alice@example.org" + nul + "x"}, {"token", "jeton"}},
       control("Identifiant invalide", "U+0000")},
      // Blanks and line breaks around it are trimmed by the sign-in; one inside is refused.
      {"connect_with_token", {{"username", " alice@example.org\nx\n"}, {"token", "jeton"}},
       control("Identifiant invalide", "U+000A")},
      // Zones of another form than the zone list's: "~/x" became a request at the server's root.
      {"set_sync_zone", {{"path", "/Mon Drive/../Équipe"}}, zone("/Mon Drive/../Équipe")},
      {"set_sync_zone", {{"path", "~"}}, zone("~")},
      {"set_sync_zone", {{"path", "relative"}}, zone("relative")},
      {"set_sync_zone", {{"path", "~/x"}}, zone("~/x")},
      {"set_sync_zone", {{"path", ""}}, zone("")},
      {"set_sync_zone", {{"path", "/"}}, zone("/")},
      {"set_sync_zone", {{"path", "//Docs"}}, zone("//Docs")},
      {"set_sync_zone", {{"path", "/Docs/"}}, zone("/Docs/")},
      {"set_sync_zone", {{"path", "/Docs/Sous"}}, zone("/Docs/Sous")},
      {"set_sync_zone", {{"path", "/.."}}, zone("/..")},
      {"set_sync_zone", {{"path", "/."}}, zone("/.")},
      {"set_zone_writable", {{"path", "../Docs"}, {"writable", false}}, zone("../Docs")},
      // Texts larger than their command can use.
      {"set_sync_zone", {{"path", "/" + std::string(1'000'000, 'z')}}, too_large("Zone invalide", 1'000'001, 8192)},
      {"set_sync_root", {{"path", "/" + std::string(8192, 'r')}}, too_large("Chemin de dossier invalide", 8193, 8192)},
      {"list_dir", {{"path", "/Docs/" + std::string(9000, 'd')}}, too_large(remote, 9006, 8192)},
      {"upload_file", {{"folder", "/Docs"}, {"localPath", "/" + std::string(8192, 'f')}},
       too_large("Chemin de fichier invalide", 8193, 8192)},
      {"set_hosts", {{"webdavUrl", "https://" + std::string(9000, 'h')}, {"appUrl", "https://app.example.org"}},
       too_large("Adresse WebDAV invalide", 9008, 8192)},
      {"connect_with_token", {{"username", "alice@example.org"}, {"token", std::string(70'000, 't')}},
       too_large("Jeton invalide", 70'000, 65536)},
      // Names the engine keeps for itself: such an entry would drop out of every pass.
      {"rename_entry", {{"from", "/Docs/a.txt"}, {"to", "/Docs/.tolvrane-dossier"}},
       reserved(".tolvrane-dossier", "l'élément n'est pas renommé.")},
      {"rename_entry", {{"from", "/Docs/a.txt"}, {"to", "/Docs/a.txt.tolvrane-part"}},
       reserved("a.txt.tolvrane-part", "l'élément n'est pas renommé.")},
      {"create_folder", {{"path", "/Docs/.tolvrane"}}, reserved(".tolvrane", "le dossier n'est pas créé.")},
      {"create_folder", {{"path", "/Docs/.tolvrane-x/"}}, reserved(".tolvrane-x", "le dossier n'est pas créé.")},
      {"upload_file", {{"folder", "/Docs"}, {"localPath", (dir.path() / ".tolvrane-notes").string()}},
       reserved(".tolvrane-notes", "le fichier n'est pas envoyé.")},
      {"upload_file", {{"folder", "/Docs"}, {"localPath", (dir.path() / "devis.tolvrane-part").string()}},
       reserved("devis.tolvrane-part", "le fichier n'est pas envoyé.")},
  };
  // One shared fixture serves every case, so the state check after each case also shows when an
  // earlier case leaked a change.
  for (const Case& c : cases) {
    // The arguments are dumped with non-ASCII and control characters escaped and cut to 200
    // characters, so the million-byte zone and raw control bytes still make a readable trace.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump(-1, ' ', true).substr(0, 200));
    EXPECT_EQ(call(c.cmd, c.args), failure(c.message));
    expect_nothing_done();
  }
}

// 100 million letters in the zone make the whole message larger than 16 MiB (16777216 bytes). It
// is refused with the channel's string error, not the zone's own "too large" message, and the
// state check proves it was not applied.
TEST_F(ArgumentChecks, AMessageLargerThanTheChannelTakesIsRefusedUnread) {
  // 100 MB held the window for minutes and went into settings.json whole.
  const std::string message =
      json{{"id", 1}, {"cmd", "set_sync_zone"}, {"args", {{"path", "/" + std::string(100'000'000, 'z')}}}}.dump();
  EXPECT_EQ(send(message), (json{{"ok", false}, {"error", "invalid command message: larger than 16 MiB"}}));
  expect_nothing_done();
}

// Arguments of ordinary form must still pass: a folder name with blanks, accents and dots, zones
// starting with an accent or a dot or ending in a blank, and a local folder with a 200-character
// name.
TEST_F(ArgumentChecks, ArgumentsOfTheUsualFormsStillGoThrough) {
  // The zone list's own form, names with blanks, accents and dots, paths near the limit.
  drive.push(test::ScriptedResponse::with_status(201));
  EXPECT_EQ(call("create_folder", {{"path", "/Docs/Été 2024 .v2"}}), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(drive.requests().size(), 1u);
  EXPECT_EQ(drive.requests()[0].method, "MKCOL");
  // Each accepted zone is echoed back unchanged in the reply's syncZone, trailing blank included.
  for (const char* path : {"/Mon Drive", "/Équipe", "/.Docs", "/Docs "}) {
    json answer = call("set_sync_zone", {{"path", path}});
    EXPECT_EQ(answer["ok"], true) << path << ": " << answer.dump();
    EXPECT_EQ(answer["value"]["syncZone"], path);
  }
  json root = call("set_sync_root", {{"path", (dir.path() / std::string(200, 'r')).string()}});
  EXPECT_EQ(root["ok"], true) << root.dump();
}

}  // namespace
}  // namespace tolvrane

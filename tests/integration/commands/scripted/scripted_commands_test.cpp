// The drive browser's commands against answers no real server gives: the Allow table of the zone
// list, duplicate entries, a body cut short, names that cannot be local names, a file that
// shrinks while it is sent.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "commands/file_commands.h"
#include "commands/zones.h"
#include "doubles.h"
#include "file_helpers.h"
#include "log_capture.h"
#include "paths.h"
#include "scripted_server.h"
#include "webdav/propfind.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScriptedResponse;
using test::ScriptedServer;

// Runs the drive browser's commands (list_zones, create_folder, list_dir, download_file,
// open_file, upload_file) against a scripted server that replays queued answers, or answers built
// by a handler, and records each request it gets. The helpers at the top assemble WebDAV
// multistatus bodies from single-entry fragments. The fixture gives each test a new state database
// and a client session on that server. Tests push answers in the order the command will send its
// requests, then check the result, the recorded requests and the captured log lines.
std::string response_xml(const std::string& href, bool collection, const std::string& extra = "") {
  // The entry always carries a 200 propstat; `extra` goes into <D:prop> unescaped, so callers pass
  // ready XML such as getcontentlength, getlastmodified or displayname.
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
         (collection ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>") + extra +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Wraps an HTTP date as a getlastmodified property, meant as `extra` for response_xml.
std::string dated(const char* http_date) {
  return std::string("<D:getlastmodified>") + http_date + "</D:getlastmodified>";
}

// Entries stay in the order given, which is the order the server answers in and the one the zone
// tests expect back.
ScriptedResponse multistatus(const std::vector<std::string>& responses) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  for (auto& r : responses) body += r;
  body += "</D:multistatus>";
  return ScriptedResponse::with_status(207, body).header("Content-Type", "application/xml; charset=utf-8");
}

// Only file names are kept, in the directory iterator's unspecified order, so callers test
// emptiness or show the first name.
std::vector<fs::path> contents(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  return out;
}

// Settings are the defaults, so there is no sync folder until a test sets one.
struct Fixture : ::testing::Test {
  ScriptedServer server;
  test::TempDir dir;
  AppHandle app;

  void SetUp() override {
    test::ensure_loopback_without_proxy();
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    app.state = std::make_shared<AppState>(default_settings(), *store);
    auto client = WebDavClient::open_session(server.url(), "alice@example.org", "jeton");
    ASSERT_TRUE(client.ok());
    app.state->client.set(std::move(client).value());
  }
};

// The listing holds "/", one collection "/Equipe/" and a file, and only /Equipe comes back, so
// each case sends exactly one OPTIONS and its answer alone decides allow and server_writable.
TEST_F(Fixture, TheAllowTable) {
  struct Case {
    const char* what;
    std::vector<ScriptedResponse> answers;  // to the one OPTIONS (and what follows a redirect)
    std::optional<std::string> allow;
    bool server_writable;
  };
  // Chaining .header on this answer adds a second Allow header, as the two-headers case does.
  auto allow = [](std::string value) { return ScriptedResponse::with_status(200).header("Allow", std::move(value)); };
  const std::vector<Case> cases = {
      {"lower case", {allow("GET, put")}, "GET, put", true},
      // Blanks and tabs at the ends of the whole value are the HTTP layer's, not the value's.
      {"blank and tab around the value", {allow(" PUT\t")}, "PUT", true},
      {"blank and tab around a piece", {allow("GET, PUT\t,HEAD")}, "GET, PUT\t,HEAD", true},
      {"PUTS", {allow("GET, PUTS")}, "GET, PUTS", false},
      {"PU T", {allow("PU T, GET")}, "PU T, GET", false},
      {"empty", {allow("")}, "", false},
      {"no PUT", {allow("OPTIONS, GET, HEAD, PROPFIND")}, "OPTIONS, GET, HEAD, PROPFIND", false},
      {"two headers: the first counts", {allow("GET").header("Allow", "PUT")}, "GET", false},
      {"a byte outside visible ASCII", {allow("GET, PUT\x01")}, std::nullopt, true},
      {"no header", {ScriptedResponse::with_status(200)}, std::nullopt, true},
      {"405", {ScriptedResponse::with_status(405).header("Allow", "GET")}, std::nullopt, true},
      {"403", {ScriptedResponse::with_status(403)}, std::nullopt, true},
      {"401", {ScriptedResponse::with_status(401)}, std::nullopt, true},
      {"header on the redirect only",
       {ScriptedResponse::redirect("/ailleurs/").header("Allow", "GET"), ScriptedResponse::with_status(200)},
       std::nullopt, true},
      {"no answer at all", {[] { ScriptedResponse r; r.cut = true; return r; }()}, std::nullopt, true},
  };
  // The PROPFIND answer is pushed before each case's OPTIONS answers because the server hands them
  // out in request order.
  for (const Case& c : cases) {
    // Cleared each round so requests[0] and [1] are this case's PROPFIND and OPTIONS.
    server.clear_requests();
    server.push(multistatus({response_xml("/", true), response_xml("/Equipe/", true), response_xml("/note.txt", false)}));
    for (const auto& a : c.answers) server.push(a);
    // A capture per case, so exactly one info line is expected per list_zones call.
    LogCapture logs;
    auto zones = list_zones(*app.state);
    ASSERT_TRUE(zones.ok()) << c.what << ": " << zones.error().debug();
    ASSERT_EQ(zones->size(), 1u) << c.what;
    const Zone& z = zones->front();
    EXPECT_EQ(z.path, "/Equipe") << c.what;
    // allow is nullopt whenever no usable header arrives (non-2xx answer, header on the redirect
    // only, a control byte, no answer), and server_writable is then true: an unknown Allow does
    // not make a zone read-only.
    EXPECT_EQ(z.allow, c.allow) << c.what;
    EXPECT_EQ(z.server_writable, c.server_writable) << c.what;
    // With no forcing in play, writable follows server_writable and forced stays false.
    EXPECT_EQ(z.writable, c.server_writable) << c.what;
    EXPECT_FALSE(z.forced) << c.what;
    auto infos = logs.at(spdlog::level::info, "tolvrane_drive_lib::commands");
    ASSERT_EQ(infos.size(), 1u) << c.what;
    // When allow is absent the log line ends with "(aucun en-tête)".
    EXPECT_EQ(infos[0].message, "zone /Equipe — Allow: " + (c.allow ? *c.allow : std::string("(aucun en-tête)")))
        << c.what;
    auto requests = server.requests();
    // At least two, not exactly two, because the redirect case adds a third request.
    ASSERT_GE(requests.size(), 2u) << c.what;
    EXPECT_EQ(requests[0].method, "PROPFIND");
    EXPECT_EQ(requests[1].method, "OPTIONS");
    EXPECT_EQ(requests[1].target, "/Equipe");
  }
}

TEST_F(Fixture, ListZonesSendsOneOptionsAfterAnotherAndNothingWhenThePropfindFails) {
  // Two zones, /B before /A; the two OPTIONS answers below are consumed in that order, so PUT
  // lands on /B and GET on /A only if the OPTIONS go one after another in listing order.
  server.push(multistatus({response_xml("/", true), response_xml("/B/", true), response_xml("/A/", true)}));
  server.push(ScriptedResponse::with_status(200).header("Allow", "PUT"));
  server.push(ScriptedResponse::with_status(200).header("Allow", "GET"));
  auto zones = list_zones(*app.state);
  ASSERT_TRUE(zones.ok());
  EXPECT_EQ(server.requests().at(0).body, std::string(kPropfindBody)) << "no entity tags asked";
  ASSERT_EQ(zones->size(), 2u);
  EXPECT_EQ((*zones)[0].path, "/B");  // the server's order, not sorted
  EXPECT_TRUE((*zones)[0].server_writable);
  EXPECT_EQ((*zones)[1].path, "/A");
  EXPECT_FALSE((*zones)[1].server_writable);

  server.clear_requests();
  // A 401 to the PROPFIND must end the command as Unauthorized with that one request recorded, so
  // no OPTIONS is sent.
  server.push(ScriptedResponse::with_status(401));
  auto refused = list_zones(*app.state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unauthorized);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A folder request answered 404 is a taken name only when the name itself is there: a 404 for
// both stays "Introuvable.", and a failing second question keeps the first answer.
TEST_F(Fixture, CreateFolderAnswered404AsksForTheNameOnce) {
  // Each case answers MKCOL with 404, then answers the one follow-up PROPFIND on the name with
  // `second`.
  struct Case {
    const char* what;
    ScriptedResponse second;
    ErrorKind kind;
  };
  // Only a listing that shows the name itself turns the 404 into AlreadyExists; a 404 or a 500 to
  // that PROPFIND keeps NotFound.
  const std::vector<Case> cases = {
      {"the name is a file", multistatus({response_xml("/Z/devis.txt", false)}), ErrorKind::AlreadyExists},
      {"the name is not there either", ScriptedResponse::with_status(404), ErrorKind::NotFound},
      {"the second question fails", ScriptedResponse::with_status(500), ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.push(ScriptedResponse::with_status(404));
    server.push(c.second);
    Status made = create_folder(*app.state, "/Z/devis.txt");
    ASSERT_FALSE(made.ok()) << c.what;
    EXPECT_EQ(made.error().kind(), c.kind) << c.what;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.what;
    EXPECT_EQ(requests[0].method, "MKCOL") << c.what;
    EXPECT_EQ(requests[1].method, "PROPFIND") << c.what;
  }
}

TEST_F(Fixture, DuplicateEntriesDatedAndUndated) {
  // rapport.pdf comes twice (undated with size 1, dated with size 2), autre.txt twice undated; the
  // "/Z/" entry is the folder itself and is not listed.
  server.push(multistatus({
      response_xml("/Z/", true),
      response_xml("/Z/rapport.pdf", false, "<D:getcontentlength>1</D:getcontentlength>"),
      response_xml("/Z/rapport.pdf", false,
                   "<D:getcontentlength>2</D:getcontentlength>" + dated("Tue, 02 Jan 2024 10:00:00 GMT")),
      response_xml("/Z/autre.txt", false),
      response_xml("/Z/autre.txt", false),
  }));
  LogCapture logs;
  auto entries = list_dir(*app.state, "/Z");
  ASSERT_TRUE(entries.ok()) << entries.error().debug();
  EXPECT_EQ(server.requests().at(0).body, std::string(kPropfindBody)) << "no entity tags asked";
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "autre.txt");
  EXPECT_EQ((*entries)[1].name, "rapport.pdf");
  // Two entries kept out of four file entries, sorted by name, with the dated copy winning; the
  // warning's count 2 is the two copies dropped.
  EXPECT_EQ((*entries)[1].size, 2u) << "the dated copy is the one kept";
  auto warns = logs.at(spdlog::level::warn, "tolvrane_drive_lib::commands");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "/Z : 2 entrées en double renvoyées par le serveur (même chemin) — ignorées");
}

// A display name is the server's label: the browser shows each entry under the name its
// download writes, the last piece of its path, ordered by it, in the listing's usual shape.
TEST_F(Fixture, TheBrowserShowsTheNameItsDownloadWrites) {
  const fs::path root = dir.path() / "local";
  fs::create_directories(root);
  app.state->settings.lock()->sync_root = root;
  auto named = [](const std::string& text) { return "<D:displayname>" + text + "</D:displayname>"; };
  const auto listing = multistatus({
      response_xml("/Z/", true, named("Zone")),
      response_xml("/Z/run.desktop", false, named("Rapport.pdf") + "<D:getcontentlength>7</D:getcontentlength>"),
      response_xml("/Z/b.txt", false, named("")),
      response_xml("/Z/a.txt", false, named("a.txt")),
      response_xml("/Z/dossier", true, named("Autre nom")),
      response_xml("/Z/notes.txt", false, named("../../escape.txt")),
      response_xml("/Z/x.txt", false, named("&lt;b&gt;x&lt;/b&gt;.txt")),
  });
  // Every non-PROPFIND request gets the same 200 body, so each download writes "contenu".
  server.set_handler([&](const test::RecordedRequest& r) {
    if (r.method == "PROPFIND") return listing;
    return ScriptedResponse::with_status(200, "contenu");
  });
  auto entries = list_dir(*app.state, "/Z");
  ASSERT_TRUE(entries.ok()) << entries.error().debug();
  std::vector<std::string> names;
  for (const RemoteEntry& e : *entries) names.push_back(e.name);
  // Folders come first, then files ordered by the last path piece; display names such as
  // "Rapport.pdf", "../../escape.txt" or escaped markup never replace that piece.
  EXPECT_EQ(names, (std::vector<std::string>{"dossier", "a.txt", "b.txt", "notes.txt", "run.desktop", "x.txt"}));
  // lastModified is null because run.desktop carries no getlastmodified.
  EXPECT_EQ(listing_json({entries->at(4)}),
            R"([{"path":"/Z/run.desktop","name":"run.desktop","isDir":false,"size":7,"lastModified":null}])");

  // What is shown is what is written.
  for (const RemoteEntry& e : *entries) {
    if (e.is_dir) continue;
    auto got = download_file(app, *app.state, e.path);
    ASSERT_TRUE(got.ok()) << e.path << ": " << got.error().debug();
    // With sync_root set and every name distinct, each download lands at root / name with no
    // counter.
    EXPECT_EQ(*got, root / e.name);
  }
}

TEST_F(Fixture, ADownloadCutHalfwayLeavesNothing) {
  const fs::path root = dir.path() / "local";
  fs::create_directories(root);
  app.state->settings.lock()->sync_root = root;
  // The header announces 10000 bytes but only 5000 are sent, so the transfer ends early.
  ScriptedResponse cut = ScriptedResponse::with_status(200, std::string(5000, 'x'));
  cut.content_length = 10000;
  server.push(cut);
  auto got = download_file(app, *app.state, "/Z/rapport.pdf");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  // Neither the file nor any partial copy may remain in the sync folder.
  EXPECT_TRUE(contents(root).empty()) << "a cut transfer left " << contents(root).front();

  // The same for a preview.
  server.push(cut);
  auto folders = std::make_shared<test::FixedKnownFolders>(dir.path() / "cache", dir.path() / "downloads");
  app.known_folders = folders;
  auto opened = open_file(app, *app.state, "/Autre/rapport.pdf");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Network);
  const fs::path preview = dir.path() / "cache" / "apercu";
  // The preview folder may not exist at all; if it does, it must hold nothing.
  EXPECT_TRUE(!fs::exists(preview) || contents(preview).empty());
}

// In the sync folder a download takes the name a pass gives the file (a colon or a tab is no
// reason to rename it: the next pass sends it under that same name); in the Downloads folder the
// stricter rule of names written outside it holds. What neither can take becomes "fichier".
TEST_F(Fixture, NamesThatCannotBeLocalNamesBecomeFichier) {
  const fs::path root = dir.path() / "local";
  fs::create_directories(root);
  auto folders = std::make_shared<test::FixedKnownFolders>(dir.path() / "cache", dir.path() / "downloads");
  app.known_folders = folders;
  server.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::with_status(200, "contenu"); });
  struct Case {
    std::string remote;
    std::string target;          // as sent on the request line
    std::string in_sync_folder;  // the name written there
    std::string in_downloads;    // the name written in the Downloads folder
  };
  const Case cases[] = {
      {std::string("/Z/\0", 4), "/Z/%00", "fichier", "fichier"},
      {"/Z/a:b", "/Z/a:b", "fichier", "fichier"},  // a drive prefix: no pass syncs it
      {"/Z/a\\b", "/Z/a%5Cb", "fichier", "fichier"},
      {"/Z/", "/Z/", "fichier", "fichier"},
      {"/Z/tab\there", "/Z/tab%09here", "tab\there", "fichier"},
      {"/Z/réunion 10:30.txt", "/Z/r%C3%A9union%2010:30.txt", "réunion 10:30.txt", "fichier"},
  };
  // First round with the sync folder set, then with it reset so downloads go to the fixed
  // Downloads folder.
  for (const bool in_sync_folder : {true, false}) {
    if (in_sync_folder) {
      app.state->settings.lock()->sync_root = root;
    } else {
      app.state->settings.lock()->sync_root.reset();
    }
    const fs::path folder = in_sync_folder ? root : folders->downloads;
    for (const Case& c : cases) {
      server.clear_requests();
      auto got = download_file(app, *app.state, c.remote);
      ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().debug();
      EXPECT_EQ(got->parent_path(), folder);
      const std::string& want = in_sync_folder ? c.in_sync_folder : c.in_downloads;
      // A name taken by an earlier case gets its counter: "fichier (2)", ...
      EXPECT_EQ(got->filename().native().rfind(want, 0), 0u) << c.target << " gave " << *got;
      EXPECT_EQ(test::read_file(*got), "contenu");
      // Exactly one GET per download; its request line shows how the name was percent-encoded (":"
      // stays as is, "\", tab, space and "é" are encoded).
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].target, c.target);
    }
  }
}

TEST_F(Fixture, AFileShrinkingDuringItsUploadFailsWithoutARowOrAHang) {
  // A sparse file: large enough that its sending takes far longer than the truncation below.
  const fs::path local = dir.path() / "gros.bin";
  { std::ofstream(local, std::ios::binary); }
  // resize_file makes a 512 MiB sparse file without writing its data, so creating it is quick
  // while sending it takes long.
  fs::resize_file(local, 512ull << 20);
  server.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::with_status(201); });

  // Truncated as soon as the upload first reads it.
  const int fd = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // IN_ACCESS fires when the upload first reads the file; the shrinker's blocking read waits for
  // that event, then cuts the file to 1000 bytes.
  ASSERT_GE(::inotify_add_watch(fd, local.c_str(), IN_ACCESS), 0);
  std::thread shrinker([&] {
    alignas(inotify_event) char buffer[4096];
    if (::read(fd, buffer, sizeof buffer) > 0) fs::resize_file(local, 1000);
  });
  auto started = std::chrono::steady_clock::now();
  // The request has already announced the full length, so the body ends short and the upload must
  // fail as Network.
  auto sent = upload_file(*app.state, "/Z", local.native());
  shrinker.join();
  ::close(fd);
  ASSERT_FALSE(sent.ok()) << "an upload that ended early was reported as done";
  EXPECT_EQ(sent.error().kind(), ErrorKind::Network);
  // Staying under 30 seconds shows the short body neither hangs the client nor waits out a long
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  auto rows = app.state->store.load_entries();
  ASSERT_TRUE(rows.ok());
  // A failed upload leaves no row in the state database.
  EXPECT_TRUE(rows->rows.empty());
  // Polls up to 250 × 20 ms = 5 s, since the server may record the request after the client has
  // returned.
  for (int i = 0; i < 250 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The announced length is the original 536870912 bytes, and the recorded request is marked
  // incomplete because fewer bytes arrived.
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(512ull << 20));
  EXPECT_FALSE(requests[0].complete);
}

}  // namespace
}  // namespace tolvrane

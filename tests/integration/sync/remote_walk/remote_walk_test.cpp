// The remote walk and the whole planning half through the real drive client: against Apache
// for real trees, against the scripted server for answers Apache never gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "apache_server.h"
#include "apache_suite.h"
#include "log_capture.h"
#include "paths.h"
#include "scripted_server.h"
#include "sync/planning.h"
#include "sync/remote_walk.h"
#include "webdav/http_client.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::ApacheServer;
using test::ScriptedResponse;
using test::ScriptedServer;

// Sorts the keys so that comparisons do not depend on the order in which the map yields them.
std::vector<std::string> keys_of(const RemoteMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a failed session open into an exception carrying the error's message, so a test stops
// there instead of going on without a client.
WebDavClient open_client(const std::string& url, const std::string& user, const std::string& token) {
  auto c = WebDavClient::open_session(url, user, token);
  if (!c.ok()) throw std::runtime_error(c.error().message());
  return std::move(c).value();
}

// Each test takes its zone from test_folder(); the zone is not created on the server here, so
// tests that need it write files or folders below it first.
class ApacheWalk : public test::ApacheSuite {
 protected:
  void SetUp() override {
    zone_ = test_folder();
  }
  WebDavClient client() const { return open_client(server_->base_url(), server_->user(), server_->token()); }
  // Counts the PROPFIND requests logged from index `from` on; the min keeps a start past the log's
  // end at zero, so with 7 requests logged and `from` 10 the count is 0 rather than an iterator
  // past the end.
  std::size_t propfinds_since(std::size_t from) const {
    auto logged = server_->logged_requests();
    return static_cast<std::size_t>(
        std::count_if(logged.begin() + static_cast<std::ptrdiff_t>(std::min(from, logged.size())), logged.end(),
                      [](const auto& r) { return r.method == "PROPFIND"; }));
  }

  std::string zone_;
};

TEST_F(ApacheWalk, ListsTheZoneOnceFolderByFolderWithEscapedNames) {
  const std::vector<std::string> files = {
      "/top.txt",          "/a/été à Noël.txt", "/a/b/n°#1.txt", "/a/b/100% sûr.txt",
      "/a/b/c/a&b+c;d.txt", "/vide/.keep-not-ignored", "/x y/z",
  };
  // The server's helpers take the path without the zone's leading slash; the walk's keys keep it.
  for (const auto& f : files) server_->write_file(zone_.substr(1) + f, "content" + f);
  server_->make_dir(zone_.substr(1) + "/empty");
  // Thumbs.db, the .tolvrane-cache folder and the .tolvrane-part file are planted but absent from
  // `expected`: the walk leaves all three out.
  server_->write_file(zone_.substr(1) + "/Thumbs.db", "clutter");
  server_->write_file(zone_.substr(1) + "/.tolvrane-cache/hidden.txt", "engine's own");
  server_->write_file(zone_.substr(1) + "/a/doc.txt.tolvrane-part", "partial");

  // Only requests logged after this point belong to this walk.
  const std::size_t before = server_->logged_requests().size();
  auto got = walk_remote(client(), zone_);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  // The folders come from the file paths plus the empty one; "/vide" holds only a dot-file that is
  // kept.
  std::vector<std::string> expected = {"/a", "/a/b", "/a/b/c", "/empty", "/vide", "/x y"};
  expected.insert(expected.end(), files.begin(), files.end());
  for (auto& k : expected) k = zone_ + k;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(*got), expected);

  const RemoteEntry& top = got->at(zone_ + "/top.txt");
  EXPECT_FALSE(top.is_dir);
  EXPECT_EQ(top.size, std::string("content/top.txt").size());
  EXPECT_TRUE(top.lastModified.has_value());
  EXPECT_TRUE(got->at(zone_ + "/a/b").is_dir);
  // One depth-1 listing per folder: the zone and its six folders (the ignored one unlisted).
  server_->wait_for_logged(before + 7);
  // Seven: the zone plus /a, /a/b, /a/b/c, /empty, /vide and "/x y"; .tolvrane-cache is never
  // listed.
  EXPECT_EQ(propfinds_since(before), 7u);
}

TEST_F(ApacheWalk, FoldersAreListedOverAtMostFourConnectionsEachOnce) {
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string d = "/d" + std::to_string(i);
    server_->write_file(zone_.substr(1) + d + "/f.txt", "f");
    server_->write_file(zone_.substr(1) + d + "/sub/g.txt", "g");
    // Each folder dN yields four keys: itself, f.txt, sub and sub/g.txt.
    for (const char* k : {"", "/f.txt", "/sub", "/sub/g.txt"}) expected.push_back(zone_ + d + k);
  }
  std::sort(expected.begin(), expected.end());

  // One client serves both walks, so the connection count checked after them covers both.
  const WebDavClient c = client();
  for (int walk = 0; walk < 2; ++walk) {
    const std::size_t before = server_->logged_requests().size();
    auto got = walk_remote(c, zone_);
    ASSERT_TRUE(got.ok()) << got.error().debug();
    EXPECT_EQ(keys_of(*got), expected);
    // 41 listings per walk: the zone, the 20 folders dN and their 20 sub folders.
    auto logged = server_->wait_for_logged(before + 41);
    std::multiset<std::string> listed;
    for (std::size_t i = before; i < logged.size(); ++i) {
      if (logged[i].method == "PROPFIND") listed.insert(logged[i].path);
    }
    EXPECT_EQ(listed.size(), 41u);
    // A multiset shows duplicates: with 41 entries and each path counted once, no folder was
    // listed twice even over parallel connections.
    for (const auto& path : listed) EXPECT_EQ(listed.count(path), 1u) << path;
  }
  // Both walks of the client together: its pool's handles are taken again, not added to.
  EXPECT_LE(WebDavClientAccess::http(c)->connections_opened(), kListingConnections);
}

TEST_F(ApacheWalk, ADriveNameThatIsNotUtf8IsLeftOutRatherThanFailingEveryPass) {
  // Its key would hold U+FFFD in place of the byte, and no request could reach the file.
  server_->write_file(zone_.substr(1) + "/caf\xe9.txt", "latin-1 name");
  // The folder with a non-UTF-8 name is dropped together with everything below it, leaving only
  // ok.txt.
  server_->write_file(zone_.substr(1) + "/dossier \xe9t\xe9/inside.txt", "below it");
  server_->write_file(zone_.substr(1) + "/ok.txt", "fine");
  test::LogCapture logs;
  auto got = walk_remote(client(), zone_);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(keys_of(*got), std::vector<std::string>{zone_ + "/ok.txt"});
  // Two warnings, one for the file and one for the folder; inside.txt brings none of its own.
  EXPECT_EQ(logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync").size(), 2u);
}

TEST_F(ApacheWalk, AZoneMissingOnTheDriveFailsThePlanInsteadOfLookingEmpty) {
  // The database sits beside the sync root, in a folder of its own that takes its journal files along.
  test::TempDir tmp;
  // The local root holds a file, but zone_ was never created on the server.
  const fs::path local = tmp.path() / "root";
  fs::create_directories(local);
  std::ofstream(local / "precious.txt") << "only copy";
  auto store = StateStore::open_store(tmp.path() / "state.db");
  ASSERT_TRUE(store.ok());
  PassContext ctx{client(), local, zone_, "PC", *store, nullptr};
  // Missing must fail the plan with NotFound; an empty remote tree would have been planned against
  // the local file instead.
  auto plan = plan_pass(ctx);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().kind(), ErrorKind::NotFound);
}

TEST_F(ApacheWalk, PlanPassComparesBothTreesWithTheRowsAndRecordsTheGeneration) {
  server_->write_file(zone_.substr(1) + "/same.txt", "s");
  server_->write_file(zone_.substr(1) + "/remote-only.txt", "r");
  server_->write_file(zone_.substr(1) + "/d/in.txt", "i");
  test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "d");
  std::ofstream(root / "same.txt") << "s";
  std::ofstream(root / "local-only.txt") << "l";
  std::ofstream(root / "d" / "in.txt") << "i";
  auto store = StateStore::open_store(tmp.path() / "state.db");
  ASSERT_TRUE(store.ok());
  // clear_store moves the generation on, which the plan must record as the store's current,
  // non-zero value.
  ASSERT_TRUE(store->clear_store().ok());  // the generation moves on
  // A row for /d alone, so none of the files has a row.
  ASSERT_TRUE(store->put_dir(zone_ + "/d").ok());

  PassContext ctx{client(), root, zone_, "PC", *store, nullptr};
  auto plan = plan_pass(ctx);
  ASSERT_TRUE(plan.ok()) << plan.error().debug();
  EXPECT_EQ(plan->generation, store->generation());
  EXPECT_NE(plan->generation, 0u);
  std::set<std::pair<std::string, SyncActionKind>> actions;
  for (const auto& a : plan->actions) actions.insert({a.path, a.kind});
  // Files on both sides without a row are conflicts even when their contents match (same.txt,
  // d/in.txt); one-sided files go down or up.
  EXPECT_EQ(actions, (std::set<std::pair<std::string, SyncActionKind>>{
                         {zone_ + "/same.txt", SyncActionKind::Conflict},
                         {zone_ + "/remote-only.txt", SyncActionKind::Download},
                         {zone_ + "/local-only.txt", SyncActionKind::Upload},
                         {zone_ + "/d/in.txt", SyncActionKind::Conflict},
                     }));
  // The single row is the one for /d; a folder already recorded needs no new record.
  EXPECT_TRUE(plan->dirs_to_record.empty());  // /d has its row
  EXPECT_EQ(plan->rows.size(), 1u);
}

TEST_F(ApacheWalk, TheRemoteWalkIsReportedBeforeAMissingLocalFolder) {
  test::TempDir tmp;
  auto store = StateStore::open_store(tmp.path() / "state.db");
  ASSERT_TRUE(store.ok());
  // Neither the zone nor the local folder exists in this first plan.
  PassContext ctx{client(), tmp.path() / "no-such-folder", zone_, "PC", *store, nullptr};
  auto plan = plan_pass(ctx);
  ASSERT_FALSE(plan.ok());
  // The remote failure is reported first; only once the zone exists does the missing local folder
  // show, with the pause message.
  EXPECT_EQ(plan.error().kind(), ErrorKind::NotFound);  // the zone does not exist either

  server_->make_dir(zone_.substr(1));
  plan = plan_pass(ctx);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().text(), "Dossier local introuvable : " + (tmp.path() / "no-such-folder").string() +
                                     ". La synchronisation est en pause tant qu'il n'est pas de retour.");
}

TEST_F(ApacheWalk, AZoneThatIsNoFolderPathIsRefusedBeforeAnyRequest) {
  test::TempDir tmp;
  auto store = StateStore::open_store(tmp.path() / "state.db");
  ASSERT_TRUE(store.ok());
  const std::size_t before = server_->logged_requests().size();
  // Empty, root only, relative, trailing slash, a dot-dot segment and a double slash: each is
  // refused with Protocol.
  for (const std::string zone : {"", "/", "Equipe", "/Equipe/", "/a/../b", "/a//b"}) {
    PassContext ctx{client(), tmp.path(), zone, "PC", *store, nullptr};
    auto plan = plan_pass(ctx);
    ASSERT_FALSE(plan.ok()) << zone;
    EXPECT_EQ(plan.error().kind(), ErrorKind::Protocol) << zone;
  }
  // An unchanged log size proves no request went out for any of the refused zones.
  EXPECT_EQ(server_->logged_requests().size(), before);
}

// A multistatus answer listing `hrefs` (folders end with "/").
std::string multistatus(const std::vector<std::string>& hrefs) {
  // Each href becomes one response; a trailing slash marks a collection, and any other href reads
  // as a file of length 3.
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& h : hrefs) {
    const bool dir = h.ends_with("/");
    body += "<D:response><D:href>" + h + "</D:href><D:propstat><D:prop>";
    body += dir ? "<D:resourcetype><D:collection/></D:resourcetype>"
                : "<D:resourcetype/><D:getcontentlength>3</D:getcontentlength>";
    body += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }
  return body + "</D:multistatus>";
}

ScriptedResponse listing(const std::vector<std::string>& hrefs) {
  // A 207 status with an XML content type, the form a WebDAV listing takes.
  return ScriptedResponse::with_status(207, multistatus(hrefs)).header("Content-Type", "application/xml; charset=utf-8");
}

TEST(ScriptedWalk, AListingThatNamesAnAncestorOrADeeperPathFailsWithAProtocolError) {
  test::ensure_loopback_without_proxy();
  struct Case {
    const char* what;
    std::vector<std::string> sub_listing;
  };
  // The zone's own listing is valid; the sub folder's listing names an ancestor, a grandchild or a
  // differently cased path, none of them a direct member of /Z/sub.
  const std::vector<Case> cases = {
      {"the zone again", {"/Z/sub/", "/Z/"}},
      {"the root", {"/Z/sub/", "/"}},
      {"a deeper path", {"/Z/sub/", "/Z/sub/x/y.txt"}},
      {"another spelling of the folder", {"/Z/sub/", "/z/sub/x.txt"}},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.push(listing({"/Z/", "/Z/sub/"}));
    server.push(listing(c.sub_listing));
    auto got = walk_remote(open_client(server.url(), "u", "t"), "/Z");
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind(), ErrorKind::Protocol) << c.what;
    // The walk stops at the faulty second answer and sends no further request.
    EXPECT_EQ(server.requests().size(), 2u) << c.what;
  }
}

TEST(ScriptedWalk, AnAnswerThatDoesNotListTheFolderItselfFailsInsteadOfLookingEmpty) {
  // Read as an empty zone, any of these would plan the deletion of every unchanged local file.
  test::ensure_loopback_without_proxy();
  // Every one of these answers lacks a response for /Z/ as a folder; "/Z" without a slash reads as
  // a file.
  const std::vector<std::pair<const char*, ScriptedResponse>> cases = {
      {"an empty 200 body", ScriptedResponse::with_status(200, "")},
      {"a well-formed page of a proxy",
       ScriptedResponse::with_status(200, "<html><body><p>Connexion requise</p></body></html>")
           .header("Content-Type", "text/html")},
      {"members without the folder", listing({"/Z/a.txt"})},
      {"the zone is now a file", listing({"/Z"})},
  };
  for (const auto& [what, answer] : cases) {
    ScriptedServer server;
    server.push(answer);
    auto got = walk_remote(open_client(server.url(), "u", "t"), "/Z");
    ASSERT_FALSE(got.ok()) << what;
    EXPECT_EQ(got.error().kind(), ErrorKind::Protocol) << what;
  }
  // A sub-folder answering that way fails the pass too, rather than emptying that folder.
  ScriptedServer server;
  // The zone lists fine; the sub folder's 207 with an empty body must fail the whole walk.
  server.push(listing({"/Z/", "/Z/sub/"}));
  server.push(ScriptedResponse::with_status(207, ""));
  auto got = walk_remote(open_client(server.url(), "u", "t"), "/Z");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
}

TEST(ScriptedWalk, AFolderThatVanishesBeforeItsListingIsLeftOut) {
  test::ensure_loopback_without_proxy();
  // Any target other than /Z/ and /Z/kept/, here /Z/gone/, answers 404.
  ScriptedServer server([](const test::RecordedRequest& r) {
    if (r.target == "/Z/") return listing({"/Z/", "/Z/gone/", "/Z/kept/", "/Z/f.txt"});
    if (r.target == "/Z/kept/") return listing({"/Z/kept/", "/Z/kept/g.txt"});
    return ScriptedResponse::with_status(404);
  });
  auto got = walk_remote(open_client(server.url(), "u", "t"), "/Z");
  ASSERT_TRUE(got.ok()) << got.error().debug();
  // /Z/gone stays as an entry from its parent's listing, with no members; its 404 does not fail
  // the walk.
  EXPECT_EQ(keys_of(*got), (std::vector<std::string>{"/Z/f.txt", "/Z/gone", "/Z/kept", "/Z/kept/g.txt"}));
  // Every folder listed once, whatever the order.
  std::multiset<std::string> targets;
  for (const auto& r : server.requests()) targets.insert(r.target);
  // Each of the three folders is requested once, /Z/gone/ included.
  EXPECT_EQ(targets, (std::multiset<std::string>{"/Z/", "/Z/gone/", "/Z/kept/"}));
}

}  // namespace
}  // namespace tolvrane

// Whole passes against the scripted server whose listings are written in ways that a careless
// reading of the namespaces would drop an entry from: the dropped entry would look deleted on the
// drive, and the pass would delete the local file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "pass_helpers.h"
#include "paths.h"
#include "scripted_server.h"
#include "state/store.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace tolvrane {
namespace {

using test::NoEvents;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedServer;

constexpr const char* kContent = "le contenu de x";

// The response of the file x, its elements written with `prefix` ("D:" or none).
std::string file_response(const std::string& attributes, const std::string& prefix = "D:") {
  std::string out = "<D:response" + attributes +
                    "><D:href>/Z/x</D:href><D:propstat><D:prop><D:resourcetype/>"
                    "<D:getcontentlength>" +
                    std::to_string(std::string(kContent).size()) +
                    "</D:getcontentlength><D:getlastmodified>Wed, 16 Dec 2026 05:39:09 GMT</D:getlastmodified>"
                    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  std::size_t at = 0;
  while (prefix != "D:" && (at = out.find("D:", at)) != std::string::npos) {
    out.replace(at, 2, prefix);
    at += prefix.size();
  }
  return out;
}

std::string zone_listing(const std::string& root, const std::string& file) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + root +
         "<D:response><D:href>/Z/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" +
         file + "</D:multistatus>";
}

TEST(ScriptedPass, AListingWhoseAttributesReadLikeDeclarationsDeletesNothing) {
  test::ensure_loopback_without_proxy();
  struct Case {
    const char* what;
    std::string listing;  // the zone's listing in the second pass: the same x, written otherwise
  };
  const Case cases[] = {
      {"a value of the response that reads like a declaration of its prefix",
       zone_listing("<D:multistatus xmlns:D=\"DAV:\">", file_response(" a=\" xmlns:D='urn:x'\""))},
      {"the same with single quotes outside",
       zone_listing("<D:multistatus xmlns:D=\"DAV:\">", file_response(" title=' xmlns:D=\"urn:x\"'"))},
      {"the file's response unprefixed, the default namespace undeclared",
       zone_listing("<D:multistatus xmlns:D=\"DAV:\" xmlns=\"\">", file_response("", ""))},
      {"the file's response unprefixed, the default namespace undeclared on it",
       zone_listing("<D:multistatus xmlns:D=\"DAV:\" xmlns=\"urn:x\">", file_response(" xmlns=''", ""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::string listing = zone_listing("<D:multistatus xmlns:D=\"DAV:\">", file_response(""));
    ScriptedServer server([&](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      if (r.method == "PROPFIND" && r.target == "/Z/") {
        return ScriptedResponse::with_status(207, listing).header("Content-Type", "application/xml; charset=utf-8");
      }
      if (r.method == "GET" && r.target == "/Z/x") return ScriptedResponse::with_status(200, kContent);
      return ScriptedResponse::with_status(404);
    });
    test::TempDir dir("tolvrane-listing-pass");
    const auto opened = test::scripted_pass(server.url(), dir.path());
    ASSERT_TRUE(opened);
    const PassContext& ctx = *opened;
    const auto& root = ctx.sync_root;

    // The first pass brings x here and records it as synced.
    auto first = run_pass(ctx);
    ASSERT_TRUE(first.ok()) << first.error().debug();
    ASSERT_EQ(first->received, 1u);
    ASSERT_EQ(test::read_file(root / "x"), kContent);

    // The drive has not changed; only the way it writes its listing has.
    {
      std::lock_guard lock(mutex);
      listing = c.listing;
    }
    server.clear_requests();
    auto second = run_pass(ctx);
    ASSERT_TRUE(second.ok()) << second.error().debug();
    EXPECT_EQ(second->deleted_local, 0u);
    EXPECT_EQ(second->received + second->sent + second->deleted_remote, 0u);
    const bool kept = std::filesystem::exists(root / "x");
    EXPECT_TRUE(kept);
    if (kept) {
      EXPECT_EQ(test::read_file(root / "x"), kContent);
    }
    for (const RecordedRequest& r : server.requests()) EXPECT_EQ(r.method, "PROPFIND") << r.target;
    server.stop();
  }
}

// A small drive of the zone /Z: folders and files, listed as Apache would, with lapses a test can
// arm, each for one listing: the folder /Z/d listed without its files or as a file, and the file
// /Z/x.txt listed as a folder.
class LapsingDrive {
 public:
  LapsingDrive() {
    folders_ = {"/Z", "/Z/d"};
    files_ = {{"/Z/x.txt", "le fichier x"}, {"/Z/d/1.txt", "un"}, {"/Z/d/2.txt", "deux"}, {"/Z/d/3.txt", "trois"}};
  }
  ScriptedResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    std::string path = r.target;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (r.method == "GET") {
      auto file = files_.find(path);
      if (file == files_.end()) return ScriptedResponse::with_status(404);
      return ScriptedResponse::with_status(200, file->second);
    }
    if (r.method != "PROPFIND") return ScriptedResponse::with_status(405);
    const bool depth0 = r.header("Depth").value_or("1") == "0";
    std::string body;
    if (folders_.contains(path) || (x_as_folder_ && path == "/Z/x.txt")) {
      body += folder_response(path);
      if (!depth0) {
        const bool omit = omit_d_ && path == "/Z/d";
        if (omit) omit_d_ = false;
        for (const auto& folder : folders_) {
          if (parent(folder) != path) continue;
          if (d_as_file_ && folder == "/Z/d") {
            body += file_response(folder, "d, a file");
            d_as_file_ = false;
          } else {
            body += folder_response(folder);
          }
        }
        for (const auto& [file, content] : files_) {
          if (omit || parent(file) != path) continue;
          if (x_as_folder_ && file == "/Z/x.txt") {
            body += folder_response(file);
          } else {
            body += file_response(file, content);
          }
        }
      }
      // The lapse lasts for the listing of the zone and the walk's listing of that "folder".
      if (x_as_folder_ && path == "/Z/x.txt") x_as_folder_ = false;
    } else if (files_.contains(path)) {
      body += file_response(path, files_.at(path));
    } else {
      return ScriptedResponse::with_status(404);
    }
    return ScriptedResponse::with_status(207, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                              "<D:multistatus xmlns:D=\"DAV:\">" + body + "</D:multistatus>")
        .header("Content-Type", "application/xml; charset=utf-8");
  }
  void omit_files_of_d_once() {
    std::lock_guard lock(mutex_);
    omit_d_ = true;
  }
  void list_x_as_folder_once() {
    std::lock_guard lock(mutex_);
    x_as_folder_ = true;
  }
  void list_d_as_file_once() {
    std::lock_guard lock(mutex_);
    d_as_file_ = true;
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }

 private:
  static std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
  static std::string folder_response(const std::string& path) {
    return "<D:response><D:href>" + path + "/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
           "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }
  static std::string file_response(const std::string& path, const std::string& content) {
    return "<D:response><D:href>" + path + "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
           std::to_string(content.size()) +
           "</D:getcontentlength><D:getlastmodified>Wed, 16 Dec 2026 05:39:09 GMT</D:getlastmodified>"
           "<D:getetag>\"" + std::to_string(content.size()) + "-tag\"</D:getetag>"
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }

  std::mutex mutex_;
  std::set<std::string> folders_;
  std::map<std::string, std::string> files_;
  bool omit_d_ = false;
  bool x_as_folder_ = false;
  bool d_as_file_ = false;
};

std::vector<EntryRow> rows_of(const StateStore& store) {
  auto loaded = store.load_entries();
  if (!loaded.ok()) return {};
  std::sort(loaded->rows.begin(), loaded->rows.end(),
            [](const EntryRow& a, const EntryRow& b) { return a.path < b.path; });
  return loaded->rows;
}

// The PROPFINDs a pass sent, as "depth target".
std::multiset<std::string> propfinds(const std::vector<RecordedRequest>& requests) {
  std::multiset<std::string> out;
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "PROPFIND") << r.target;
    out.insert(r.header("Depth").value_or("?") + " " + r.target);
  }
  return out;
}

// One listing that leaves out a folder's files, lists a file as a folder or a folder as a file, is
// not the drive's word: the drive is asked again (the folder listed once for all its files, the one
// name alone)
// before anything local goes. Nothing is deleted, every row stays, and the next pass, with the
// drive listed as it is, has nothing to do and asks nothing more. A file really gone is deleted
// once a second look answers 404.
TEST(ScriptedPass, AListingThatLapsesOnceDeletesNothingLocally) {
  test::ensure_loopback_without_proxy();
  LapsingDrive drive;
  ScriptedServer server([&](const RecordedRequest& r) { return drive.answer(r); });
  test::TempDir dir("tolvrane-lapsing-listing");
  const auto opened = test::scripted_pass(server.url(), dir.path());
  ASSERT_TRUE(opened);
  const PassContext& ctx = *opened;
  const auto& root = ctx.sync_root;
  auto first = run_pass(ctx);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_EQ(first->received, 4u);
  const auto rows = rows_of(ctx.store);
  const std::map<std::string, std::string> local = {
      {"x.txt", "le fichier x"}, {"d/1.txt", "un"}, {"d/2.txt", "deux"}, {"d/3.txt", "trois"}};
  auto expect_local = [&](const std::map<std::string, std::string>& files, const char* when) {
    for (const auto& [rel, content] : files) {
      ASSERT_TRUE(std::filesystem::is_regular_file(root / rel)) << when << ": " << rel << " is gone";
      EXPECT_EQ(test::read_file(root / rel), content) << when;
    }
  };

  struct Lapse {
    const char* what;
    std::function<void()> arm;
    std::multiset<std::string> requests;  // the walk's and the second looks
  };
  const std::vector<Lapse> lapses = {
      {"the folder d listed without its files", [&] { drive.omit_files_of_d_once(); }, {"1 /Z/", "1 /Z/d/", "1 /Z/d/"}},
      {"the file x listed as a folder", [&] { drive.list_x_as_folder_once(); },
       {"1 /Z/", "1 /Z/d/", "1 /Z/x.txt/", "0 /Z/x.txt"}},
      {"both at once",
       [&] {
         drive.omit_files_of_d_once();
         drive.list_x_as_folder_once();
       },
       {"1 /Z/", "1 /Z/d/", "1 /Z/d/", "1 /Z/x.txt/", "0 /Z/x.txt"}},
      // The drive's "file" would take the place of the local folder and all it holds.
      {"the folder d listed as a file", [&] { drive.list_d_as_file_once(); }, {"1 /Z/", "0 /Z/d"}},
  };
  const std::multiset<std::string> walk = {"1 /Z/", "1 /Z/d/"};
  for (const Lapse& lapse : lapses) {
    SCOPED_TRACE(lapse.what);
    lapse.arm();
    server.clear_requests();
    auto lapsed = run_pass(ctx);
    ASSERT_TRUE(lapsed.ok()) << lapsed.error().debug();
    EXPECT_EQ(lapsed->deleted_local, 0u);
    EXPECT_EQ(lapsed->received + lapsed->sent + lapsed->deleted_remote + lapsed->conflicts.size(), 0u);
    expect_local(local, "after the lapse");
    EXPECT_EQ(rows_of(ctx.store), rows) << "a row went with the lapse";
    EXPECT_EQ(propfinds(server.requests()), lapse.requests);

    server.clear_requests();
    auto next = run_pass(ctx);
    ASSERT_TRUE(next.ok()) << next.error().debug();
    EXPECT_EQ(*next, SyncReport{}) << "the pass after the lapse did something";
    EXPECT_EQ(propfinds(server.requests()), walk) << "a pass without a local delete asked the drive again";
    expect_local(local, "after the next pass");
  }

  // Gone for real: one name of its folder, asked alone, answered 404.
  drive.remove("/Z/d/1.txt");
  server.clear_requests();
  auto gone = run_pass(ctx);
  ASSERT_TRUE(gone.ok()) << gone.error().debug();
  EXPECT_EQ(gone->deleted_local, 1u);
  EXPECT_FALSE(std::filesystem::exists(root / "d/1.txt"));
  std::multiset<std::string> expected = walk;
  expected.insert("0 /Z/d/1.txt");
  EXPECT_EQ(propfinds(server.requests()), expected);
  expect_local({{"x.txt", "le fichier x"}, {"d/2.txt", "deux"}, {"d/3.txt", "trois"}}, "after the delete");
  server.stop();
}

}  // namespace
}  // namespace tolvrane

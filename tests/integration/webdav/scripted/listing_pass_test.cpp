// Whole passes against the scripted server whose listings are written in ways that a careless
// reading of the namespaces would drop an entry from: the dropped entry would look deleted on the
// drive, and the pass would delete the local file.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "paths.h"
#include "scripted_server.h"
#include "state/store.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace tolvrane {
namespace {

using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedServer;

class NoEvents final : public SyncEvents {
 public:
  void emit_activity(const Activity&) override {}
  void emit_progress(const TransferProgress&) override {}
};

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
    const auto root = dir.path() / "local";
    std::filesystem::create_directories(root);
    auto client = WebDavClient::open_session(server.url(), "alice@example.org", "tok");
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(client.ok() && store.ok());
    const PassContext ctx{*client, root, "/Z", "PC test", *store, std::make_shared<NoEvents>()};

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

}  // namespace
}  // namespace tolvrane

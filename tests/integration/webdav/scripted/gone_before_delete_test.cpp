// A file deleted here that someone else deleted on the drive first: the pass carries the deletion
// through (the row goes, the page is told) but does not count it among the deletions it made.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedServer;

class RecordedEvents final : public SyncEvents {
 public:
  void emit_activity(const Activity& activity) override {
    std::lock_guard lock(mutex_);
    activities_.push_back(activity);
  }
  void emit_progress(const TransferProgress&) override {}
  std::vector<Activity> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(activities_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Activity> activities_;
};

constexpr const char* kContent = "le contenu de x";

const std::string kFile =
    "<D:response><D:href>/Z/x</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
    std::to_string(std::string(kContent).size()) +
    "</D:getcontentlength><D:getlastmodified>Wed, 16 Dec 2026 05:39:09 GMT</D:getlastmodified>"
    "<D:getetag>\"e1\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
         "</D:multistatus>";
}

const std::string kZone =
    "<D:response><D:href>/Z/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";

TEST(ScriptedPass, AFileGoneFromTheDriveBeforeItsDeleteIsNotCountedAsDeleted) {
  test::ensure_loopback_without_proxy();
  struct Case {
    const char* what;
    bool stat_finds_it;  // the look before the DELETE still finds x; the DELETE answers 404 either way
  };
  const Case cases[] = {
      {"gone between the look and the DELETE", true},
      {"gone already at the look before the DELETE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    bool gone = false;  // from the second pass's listing on, x is reported gone where the case says
    ScriptedServer server([&](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      auto xml = [](const std::string& body) {
        return ScriptedResponse::with_status(207, body).header("Content-Type", "application/xml; charset=utf-8");
      };
      if (r.method == "PROPFIND" && r.target == "/Z/") return xml(multistatus(kZone + kFile));
      if (r.method == "PROPFIND" && r.target == "/Z/x") {
        if (gone && !c.stat_finds_it) return ScriptedResponse::with_status(404);
        return xml(multistatus(kFile));
      }
      if (r.method == "GET" && r.target == "/Z/x") {
        return ScriptedResponse::with_status(200, kContent).header("ETag", "\"e1\"");
      }
      if (r.method == "DELETE" && r.target == "/Z/x") return ScriptedResponse::with_status(404);
      return ScriptedResponse::with_status(404);
    });
    test::TempDir dir("tolvrane-gone-before-delete");
    auto events = std::make_shared<RecordedEvents>();
    const auto opened = test::scripted_pass(server.url(), dir.path(), events);
    ASSERT_TRUE(opened);
    const PassContext& ctx = *opened;
    const auto& root = ctx.sync_root;

    auto first = run_pass(ctx);
    ASSERT_TRUE(first.ok()) << first.error().debug();
    ASSERT_EQ(first->received, 1u);
    events->take();

    // Deleted here; on the drive, someone else deletes it first.
    std::filesystem::remove(root / "x");
    {
      std::lock_guard lock(mutex);
      gone = true;
    }
    server.clear_requests();
    auto second = run_pass(ctx);
    ASSERT_TRUE(second.ok()) << second.error().debug();
    EXPECT_EQ(second->deleted_remote, 0u);
    EXPECT_EQ(second->deleted_local + second->received + second->sent, 0u);
    // The page still hears that the deletion reached the drive, and the row is gone.
    const auto activities = events->take();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].kind, ActivityKind::Pushed);
    EXPECT_EQ(activities[0].path, "/Z/x");
    auto rows = ctx.store.load_entries();
    ASSERT_TRUE(rows.ok()) << rows.error().debug();
    EXPECT_TRUE(rows->rows.empty());
    server.stop();
  }
}

}  // namespace
}  // namespace tolvrane

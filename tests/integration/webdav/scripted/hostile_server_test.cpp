// Servers that would hold the agent or refuse it: folder URLs without their "/", a trickling
// answer, a listing that never ends, an answer too large to hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "file_helpers.h"
#include "paths.h"
#include "scripted_server.h"
#include "webdav/client.h"
#include "webdav/http_client.h"

namespace tolvrane {
namespace {

using test::ScriptedResponse;
using test::ScriptedServer;
using test::TempDir;

WebDavClient open(const std::string& address, SessionOptions options = {}) {
  test::ensure_loopback_without_proxy();
  auto c = WebDavClient::open_session(address, "alice@example.org", "tok", std::move(options));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

std::string listing_of(const std::string& folder) {
  return "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + folder +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
         "</D:propstat></D:response></D:multistatus>";
}

TEST(FolderRequests, NameTheFolderWithItsTrailingSlash) {
  ScriptedServer server([](const test::RecordedRequest& r) {
    if (r.method == "PROPFIND") return ScriptedResponse::with_status(207, listing_of(r.target));
    return ScriptedResponse::with_status(201);
  });
  auto c = open(server.url() + "/dav");
  ASSERT_TRUE(c.mkcol("/Z/new").ok());
  ASSERT_TRUE(c.delete_path("/Z/old", ItemKind::Folder).ok());
  ASSERT_TRUE(c.delete_path("/Z/file.txt").ok());
  ASSERT_TRUE(c.move_to("/Z/a", "/Z/b c", false, ItemKind::Folder).ok());
  ASSERT_TRUE(c.move_to("/Z/f.txt", "/Z/g.txt", false).ok());
  ASSERT_TRUE(c.list_folder("/Z/sub").ok());
  ASSERT_TRUE(c.stat("/Z/f.txt").ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].target, "/dav/Z/new/");
  EXPECT_EQ(reqs[1].target, "/dav/Z/old/");
  EXPECT_EQ(reqs[2].target, "/dav/Z/file.txt");
  EXPECT_EQ(reqs[3].target, "/dav/Z/a/");
  EXPECT_EQ(reqs[3].header("Destination"), server.url() + "/dav/Z/b%20c/");
  EXPECT_EQ(reqs[4].target, "/dav/Z/f.txt");
  EXPECT_EQ(reqs[4].header("Destination"), server.url() + "/dav/Z/g.txt");
  EXPECT_EQ(reqs[5].target, "/dav/Z/sub/");
  EXPECT_EQ(reqs[6].target, "/dav/Z/f.txt");  // depth 0 of an item that may be a file
}

class SlowServers : public ::testing::Test {
 protected:
  SlowServers() {
    tight.http.stall_window = std::chrono::seconds(2);
    tight.limits.request_deadline = std::chrono::milliseconds(1500);
  }
  // Limits short enough for a test to wait them out.
  SessionOptions tight;
};

// A download that moves, but under 1 KiB a second over the whole span, fails instead of holding
// the pass for as long as the server likes.
TEST_F(SlowServers, ATransferTricklingUnderTheLeastSpeedFailsAsNetwork) {
  ScriptedServer server;
  ScriptedResponse trickle = ScriptedResponse::with_status(200, std::string(800, 't'));
  trickle.trickle_bytes = 20;
  trickle.trickle_every = std::chrono::milliseconds(100);  // 200 bytes a second, for 4 s
  server.push(trickle);
  auto c = open(server.url(), tight);
  TempDir dir;
  auto got = c.get_to_file("/slow.bin", dir.path() / "slow.bin");
  ASSERT_FALSE(got.ok()) << "the trickle was taken as a download";
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
}

// A listing whose answer keeps coming above the least speed still ends at the deadline.
TEST_F(SlowServers, AListingPastItsDeadlineFailsAsNetwork) {
  ScriptedServer server;
  std::string body = listing_of("/Z/");
  body.insert(body.size() - std::string("</D:multistatus>").size(), std::string(18000, ' '));
  ScriptedResponse slow = ScriptedResponse::with_status(207, body);
  slow.trickle_bytes = 600;
  slow.trickle_every = std::chrono::milliseconds(100);  // 6 KB a second, for about 3 s
  server.push(slow);
  auto c = open(server.url(), tight);
  auto listed = c.list_folder("/Z");
  ASSERT_FALSE(listed.ok()) << "the listing outlived its deadline";
  EXPECT_EQ(listed.error().kind(), ErrorKind::Network);
}

TEST_F(SlowServers, AnOversizedListingFailsAsProtocol) {
  // Announced: refused as soon as its head arrives.
  {
    ScriptedServer server;
    ScriptedResponse huge = ScriptedResponse::with_status(207, listing_of("/Z/"));
    huge.content_length = std::size_t{300} << 20;
    server.push(huge);
    auto listed = open(server.url(), tight).list_folder("/Z");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), ErrorKind::Protocol) << listed.error().debug();
    EXPECT_EQ(listed.error().text(), "réponse PROPFIND de plus de 256 Mio");
  }
  // Not announced (chunked): refused once it passes the limit.
  {
    ScriptedServer server;
    std::string body = listing_of("/Z/");
    body.insert(body.size() - std::string("</D:multistatus>").size(), std::string(100 * 1024, ' '));
    ScriptedResponse big = ScriptedResponse::with_status(207, body);
    big.chunked = true;
    server.push(big);
    SessionOptions small = tight;
    small.limits.listing_limit = 64 * 1024;
    auto listed = open(server.url(), small).list_folder("/Z");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), ErrorKind::Protocol) << listed.error().debug();
  }
}

}  // namespace
}  // namespace tolvrane

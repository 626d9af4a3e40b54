// An https drive (TLS in front of the scripted server, with a certificate authority made for the
// test): a redirect is followed only to another https address; one to http fails the exchange,
// and the http side hears nothing, neither the body nor the token.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "file_helpers.h"
#include "paths.h"
#include "scripted_server.h"
#include "tls_front.h"
#include "webdav/client.h"
#include "webdav/http_client.h"

namespace tolvrane {
namespace {

using test::ScriptedResponse;
using test::ScriptedServer;
using test::TempDir;
using test::TlsFront;

// Members are built in declaration order, so work and drive exist before tls is built from drive's
// port and a folder under work.
class HttpsDrive : public ::testing::Test {
 protected:
  // Each call opens a fresh session that trusts the test authority's file, so no state carries
  // from one exchange to the next.
  WebDavClient session() {
    SessionOptions options;
    options.http.ca_file = tls.ca_file().string();
    auto c = WebDavClient::open_session(tls.url(), "alice@example.org", "tok-3f9a1c77e2", std::move(options));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  TempDir work;
  ScriptedServer plain_side;  // an http server of the same machine, where a redirect points
  ScriptedServer drive;       // behind TLS
  TlsFront tls{drive.port(), work.path() / "tls"};
};

TEST_F(HttpsDrive, ARedirectToHttpFailsTheExchangeAndNothingReachesTheHttpSide) {
  const std::filesystem::path local = work.path() / "rapport.txt";
  test::write_file(local, std::string(20000, 's'));
  struct Case {
    const char* name;
    std::string path;
    std::function<Status(const WebDavClient&)> exchange;
  };
  // Each path is used twice: as the redirect's target on the http side, and in the URL the
  // expected error names.
  const std::vector<Case> cases = {
      {"upload", "/Z/rapport.txt",
       [&](const WebDavClient& c) -> Status {
         auto up = c.put_file(local, "/Z/rapport.txt");
         if (!up.ok()) return std::move(up).error();
         return {};
       }},
      {"download", "/Z/plan.pdf",
       [&](const WebDavClient& c) -> Status {
         auto got = c.get_to_file("/Z/plan.pdf", work.path() / "plan.pdf");
         if (!got.ok()) return std::move(got).error();
         return {};
       }},
      {"listing", "/Z/",
       [](const WebDavClient& c) -> Status {
         auto listed = c.list_folder("/Z");
         if (!listed.ok()) return std::move(listed).error();
         return {};
       }},
  };
  // Every redirect status is tried with every exchange, so a method-changing code such as 303 gets
  // no pass either.
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      // The drive answers its next request with a redirect to the same path on the http server.
      drive.push(ScriptedResponse::redirect(plain_side.url() + c.path, status));
      Status done = c.exchange(session());
      ASSERT_FALSE(done.ok());
      // The error names the original https URL, not the http one it was sent to.
      EXPECT_EQ(done.error(), AppError::network("error following redirect for url (" + tls.url() + c.path + ")"));
      // Exactly one request, carrying Authorization, reached the drive, so the token only
      // travelled over TLS.
      ASSERT_EQ(drive.requests().size(), 1u) << "the drive got the first request over TLS";
      EXPECT_TRUE(drive.requests()[0].header("Authorization").has_value());
      EXPECT_TRUE(plain_side.requests().empty()) << "a request reached the http side";
      // Not even a connection was opened, so neither the upload body nor the token could have
      // reached the http side.
      EXPECT_EQ(plain_side.connections(), 0u);
      // Cleared so the next iteration counts the drive's requests from zero.
      drive.clear_requests();
    }
  }
  // No failed download left a file at its destination.
  EXPECT_FALSE(std::filesystem::exists(work.path() / "plan.pdf"));
}

TEST_F(HttpsDrive, ARedirectToAnotherHttpsAddressIsStillFollowed) {
  const std::filesystem::path local = work.path() / "rapport.txt";
  const std::string content(20000, 's');
  test::write_file(local, content);
  // Two answers are queued: the redirect, then the 201 for the upload re-sent to the new path.
  drive.push(ScriptedResponse::redirect(tls.url() + "/moved/rapport.txt", 307));
  drive.push(ScriptedResponse::with_status(201));
  auto up = session().put_file(local, "/Z/rapport.txt");
  ASSERT_TRUE(up.ok()) << up.error().debug();
  auto requests = drive.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/moved/rapport.txt");
  // The second request carries the whole 20000-byte file again, not an empty or cut body.
  EXPECT_EQ(requests[1].body, content);

  drive.push(ScriptedResponse::redirect(tls.url() + "/moved/plan.pdf", 302));
  drive.push(ScriptedResponse::with_status(200, "le plan"));
  auto got = session().get_to_file("/Z/plan.pdf", work.path() / "plan.pdf");
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(test::read_file(work.path() / "plan.pdf"), "le plan");
  // Following https redirects never touched the http server either.
  EXPECT_TRUE(plain_side.requests().empty());
}

}  // namespace
}  // namespace tolvrane

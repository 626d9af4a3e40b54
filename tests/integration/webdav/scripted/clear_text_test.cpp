// Plain http carries the token as it is (Basic credentials): the client speaks it to this
// computer only. A server of this machine reached under another host name (the test's own names,
// through the resolve option, so that nothing leaves the machine) stands for another computer:
// it hears no request at all, neither as the drive's address nor at the end of a redirect.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "paths.h"
#include "scripted_server.h"
#include "webdav/client.h"
#include "webdav/http_client.h"

namespace tolvrane {
namespace {

using test::ScriptedResponse;
using test::ScriptedServer;

class ClearText : public ::testing::Test {
 protected:
  ClearText() { test::ensure_loopback_without_proxy(); }

  WebDavClient session(const std::string& url) const {
    SessionOptions options;
    options.http.resolve = {"drive.test:" + std::to_string(drive.port()) + ":127.0.0.1",
                            "autre.test:" + std::to_string(other.port()) + ":127.0.0.1"};
    auto c = WebDavClient::open_session(url, "alice@example.org", "tok-3f9a1c77e2", std::move(options));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  std::string named(const ScriptedServer& server, const char* host) const {
    return std::string("http://") + host + ":" + std::to_string(server.port());
  }

  struct Exchange {
    const char* name;
    std::string path;  // the request's path below the address
    std::function<Status(const WebDavClient&)> run;
  };
  std::vector<Exchange> exchanges() {
    test::write_file(work.path() / "rapport.txt", std::string(20000, 's'));
    return {
        {"upload", "/Z/rapport.txt",
         [this](const WebDavClient& c) -> Status {
           auto up = c.put_file(work.path() / "rapport.txt", "/Z/rapport.txt");
           if (!up.ok()) return std::move(up).error();
           return {};
         }},
        {"download", "/Z/plan.pdf",
         [this](const WebDavClient& c) -> Status {
           auto got = c.get_to_file("/Z/plan.pdf", work.path() / "plan.pdf");
           if (!got.ok()) return std::move(got).error();
           return {};
         }},
        {"new folder", "/Z/Nouveau/", [](const WebDavClient& c) { return c.mkcol("/Z/Nouveau"); }},
        {"connection check", "/", [](const WebDavClient& c) { return c.check_connection(); }},
    };
  }

  test::TempDir work;
  ScriptedServer drive;  // 127.0.0.1, also named drive.test
  ScriptedServer other;  // 127.0.0.1, named autre.test: another computer as far as the client knows
};

TEST_F(ClearText, HttpToThisComputerCarriesTheCredentials) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    drive.clear_requests();
    drive.push(ScriptedResponse::with_status(201));
    ASSERT_TRUE(session(named(drive, host)).mkcol("/Z/Nouveau").ok());
    auto requests = drive.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].header("Authorization").has_value());
    EXPECT_EQ(requests[0].header("Authorization")->rfind("Basic ", 0), 0u);
  }
}

TEST_F(ClearText, HttpToAnotherHostIsRefusedBeforeAnythingIsSent) {
  const std::string base = named(drive, "drive.test");
  for (const auto& e : exchanges()) {
    SCOPED_TRACE(e.name);
    Status done = e.run(session(base));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), clear_text_refusal(base + e.path));
    EXPECT_EQ(done.error().message(),
              "Connexion non chiffrée refusée vers " + base + e.path +
                  " : hors de cet ordinateur, le jeton passerait en clair sur le réseau ; seule une adresse https:// "
                  "est acceptée.");
  }
  EXPECT_TRUE(drive.requests().empty());
  EXPECT_EQ(drive.connections(), 0u) << "not even a connection";
  EXPECT_FALSE(std::filesystem::exists(work.path() / "plan.pdf"));
}

TEST_F(ClearText, ARedirectFromThisComputerToAnotherCarriesNothingThere) {
  const std::string target = named(other, "autre.test");
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& e : exchanges()) {
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(status));
      drive.clear_requests();
      drive.push(ScriptedResponse::redirect(target + e.path, status));
      Status done = e.run(session(drive.url()));
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), clear_text_refusal(target + e.path));
      ASSERT_EQ(drive.requests().size(), 1u);
      EXPECT_TRUE(drive.requests()[0].header("Authorization").has_value());
    }
  }
  // The redirects did reach the other server under its name, and it heard no request on them.
  EXPECT_GE(other.connections(), 1u);
  EXPECT_TRUE(other.requests().empty()) << "a request reached the other computer";
  EXPECT_FALSE(std::filesystem::exists(work.path() / "plan.pdf"));

  // Between two addresses of this computer the redirect is still followed.
  drive.clear_requests();
  drive.push(ScriptedResponse::redirect(named(other, "localhost") + "/Z/Nouveau/", 301));
  other.push(ScriptedResponse::with_status(201));
  EXPECT_TRUE(session(drive.url()).mkcol("/Z/Nouveau").ok());
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "MKCOL");
}

TEST(LeavesMachineInClear, ByTheHostTheAddressNames) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/dav", false},   {"http://127.9.8.7/", false},
      {"http://localhost/", false},           {"HTTP://LocalHost:80", false},
      {"http://[::1]:8080/", false},          {"http://alice:pw@127.0.0.1/", false},
      {"https://drive.example.org/", false},  {"HTTPS://10.0.0.1/", false},
      {"http://drive.example.org/", true},    {"http://10.0.0.1/", true},
      {"http://0.0.0.0:8080/", true},         {"http://128.0.0.1/", true},
      {"http://127.0.0.1.example.org/", true}, {"http://localhost.example.org/", true},
      {"http://127.0.0.1@drive.example.org/", true}, {"http://[::ffff:10.0.0.1]/", true},
      {"http://[fe80::1]/", true},            {"http://drive .example.org/", true},
      {"http:///", true},
  };
  for (const Case& c : cases) EXPECT_EQ(leaves_machine_in_clear(c.url), c.refused) << c.url;
}

}  // namespace
}  // namespace tolvrane

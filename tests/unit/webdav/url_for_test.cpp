/*
 * Checks how WebDavClient trims its base address and builds request URLs, which request paths
 * check_request_path refuses, and how status_text formats codes. Each test builds a client through
 * the session helper, then compares exact strings, so any change to trimming or encoding fails as
 * a literal mismatch.
 */
#include <gtest/gtest.h>

#include "webdav/client.h"
#include "webdav/request.h"

namespace tolvrane {
namespace {

// Opens a client with fixed credentials; EXPECT_TRUE records a failure but does not stop the test.
WebDavClient session(const std::string& address) {
  auto c = WebDavClient::open_session(address, "alice@example.org", "token");
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(OpenSession, RemovesEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(session("https://drive.example/dav///").base_url(), "https://drive.example/dav");
  // Only trailing slashes are stripped: the trailing space ends the run, so the spaces and the
  // slash before them stay.
  EXPECT_EQ(session(" https://drive.example/ ").base_url(), " https://drive.example/ ");
  EXPECT_EQ(session("not a url/").base_url(), "not a url");
  EXPECT_EQ(session("").base_url(), "");
  auto c = session("https://drive.example");
  EXPECT_EQ(c.username(), "alice@example.org");
  EXPECT_EQ(c.token(), "token");
}

struct UrlCase {
  std::string path;
  std::string expected_suffix;
};

// Unreserved characters and sub-delims such as + & = stay literal, while %, #, ?, space, control
// bytes, NUL and each UTF-8 byte become uppercase %XX; for example, é is C3 A9. Slashes, even
// repeated ones, are kept, and a path without a leading slash gains one.
TEST(UrlFor, EncodesPiecesByTheByteTable) {
  const UrlCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"//a//b", "//a//b"},
      {"a//", "/a//"},
      {"/zone/rapport final.pdf", "/zone/rapport%20final.pdf"},
      {"/100%", "/100%25"},
      {"/%20", "/%2520"},
      {"/a#b?c", "/a%23b%3Fc"},
      {"/été", "/%C3%A9t%C3%A9"},
      {"/日本", "/%E6%97%A5%E6%9C%AC"},
      {"/+&=;,@:'()!$*~-._", "/+&=;,@:'()!$*~-._"},
      {"/\"<>[\\]^`{|}", "/%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("/\x01\x1f\x7f\t\r\n", 7), "/%01%1F%7F%09%0D%0A"},
      {std::string("/a\0b", 4), "/a%00b"},
      {"/\xff\x80", "/%FF%80"},
      {"ABCxyz0189", "/ABCxyz0189"},
  };
  auto c = session("http://127.0.0.1:1/base/");
  for (const auto& tc : cases) {
    EXPECT_EQ(c.url_for(tc.path), "http://127.0.0.1:1/base" + tc.expected_suffix) << "path: " << tc.path;
  }
}

TEST(UrlFor, AddressWithoutPath) {
  auto c = session("http://127.0.0.1:1");
  EXPECT_EQ(c.url_for("/"), "http://127.0.0.1:1/");
  EXPECT_EQ(c.url_for("x y"), "http://127.0.0.1:1/x%20y");
}

TEST(RequestPath, DotPiecesAreRefused) {
  // Each refused path has a piece that is exactly "." or "..".
  const char* refused[] = {".", "..", "/.", "/..", "/a/./b", "/a/../b", "a/..", "/zone/../../etc", "/a/../"};
  for (const char* p : refused) {
    auto s = check_request_path(p);
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error().kind(), ErrorKind::Other);
    // rfind from position 0 only matches at the start, so this checks the prefix.
    EXPECT_EQ(s.error().text().rfind("requête invalide : ", 0), 0u) << s.error().text();
  }
  // Pieces that merely start or end with dots, or are empty, pass.
  const char* accepted[] = {"", "/", "/a", "/.hidden", "/a..b", "/.../x", "/a/b.", "//", "/a/.b/"};
  for (const char* p : accepted) {
    EXPECT_TRUE(check_request_path(p).ok()) << p;
  }
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(207), "207 Multi-Status");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(507), "507 Insufficient Storage");
  // Codes without a phrase keep their number and get the unknown marker.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tolvrane

// The drive client against the scripted server: statuses, log records, headers on the wire,
// redirects, stalls, broken bodies and what reaches the destination file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "paths.h"
#include "scripted_server.h"
#include "webdav/client.h"
#include "webdav/request.h"
#include "file_helpers.h"

namespace tolvrane {
namespace {

using tolvrane::test::read_file;
using tolvrane::test::write_file;

using test::LogCapture;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedServer;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Default credentials for every session these tests open; the log test checks that neither the
// token nor its encoded form ever shows up in a record.
constexpr const char* kUser = "alice@example.org";
constexpr const char* kToken = "tok-3f9a1c77e2";

// Opens a session with the given base address and credentials and hands back the client; it uses
// EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions returning
// void.
WebDavClient session(const std::string& address, const std::string& user = kUser,
                     const std::string& token = kToken) {
  auto c = WebDavClient::open_session(address, user, token);
  EXPECT_TRUE(c.ok());
  // Moves the client out of the result, so the result is not used after this line.
  return std::move(c).value();
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // Finds a free loopback port by binding with a zeroed port, reading back the one the kernel
  // picked, then closing the socket so nothing is left listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port stays 0 and bind asks the kernel to choose a free ephemeral
  // port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // getsockname filled sin_port in network byte order, so ntohs turns it into a plain port number.
  return ntohs(a.sin_port);
}

// Returns, in order, the messages of the info records written by the logger named
// "tolvrane_drive_lib::webdav", which logs one record per answered exchange; callers compare with
// ElementsAre, so both count and order matter.
std::vector<std::string> webdav_info(const LogCapture& log) {
  std::vector<std::string> out;
  // Only info level and only this logger name are taken, so records at other levels or from other
  // loggers do not count.
  for (auto& r : log.at(spdlog::level::info, "tolvrane_drive_lib::webdav")) out.push_back(r.message);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Status table

struct StatusCase {
  // Final status the scripted server sends.
  int status;
  // Error kind the operation must report; an empty optional means the operation must succeed.
  std::optional<ErrorKind> kind;  // none: success
};

// Runs each of six operations against each of nineteen statuses: any 2xx (299 included) succeeds,
// the listed codes map to their own kinds, and all other codes become Http errors that keep the
// status.
TEST(StatusTable, EveryOperationMapsTheFinalStatus) {
  const StatusCase cases[] = {
      {200, {}},
      {201, {}},
      {204, {}},
      {207, {}},
      {299, {}},
      {401, ErrorKind::Unauthorized},
      {403, ErrorKind::ReadOnly},
      {404, ErrorKind::NotFound},
      {405, ErrorKind::AlreadyExists},
      {409, ErrorKind::MissingParent},
      {412, ErrorKind::AlreadyExists},
      {507, ErrorKind::QuotaExceeded},
      {304, ErrorKind::Http},
      {400, ErrorKind::Http},
      {410, ErrorKind::Http},
      {423, ErrorKind::Http},
      {500, ErrorKind::Http},
      {503, ErrorKind::Http},
      {599, ErrorKind::Http},
  };
  // Holds the upload source and the download destination used by the PUT and GET lambdas.
  TempDir dir;
  write_file(dir.path() / "up.bin", "body");
  ScriptedServer server;
  // The base address has no path, so request targets are the operation paths as written.
  auto c = session(server.url());

  using Op = std::function<Status()>;
  // Each lambda reduces its operation's result to a plain Status, so one loop can judge all six
  // the same way.
  const std::pair<const char*, Op> operations[] = {
      {"DELETE", [&] { return c.delete_path("/z/f"); }},
      {"MKCOL", [&] { return c.mkcol("/z/d"); }},
      {"MOVE", [&] { return c.move_to("/z/a", "/z/b", false); }},
      {"PUT", [&]() -> Status {
         auto r = c.put_file(dir.path() / "up.bin", "/z/up.bin");
         if (!r.ok()) return r.error();
         return {};
       }},
      {"GET", [&]() -> Status {
         auto r = c.get_to_file("/z/f", dir.path() / "down.bin");
         if (!r.ok()) return r.error();
         return {};
       }},
      {"OPTIONS", [&]() -> Status {
         auto r = c.allowed_methods("/z");
         if (!r.ok()) return r.error();
         return {};
       }},
  };
  for (const auto& [method, op] : operations) {
    for (const auto& tc : cases) {
      // 204 and 304 carry no body in HTTP, so those two get an empty one; every other status
      // carries the one-byte body "x".
      server.push(ScriptedResponse::with_status(tc.status, tc.status == 204 || tc.status == 304 ? "" : "x"));
      Status s = op();
      if (!tc.kind) {
        // The streamed text is only evaluated when the expectation fails, so error() is only
        // reached on a failing status.
        EXPECT_TRUE(s.ok()) << method << " " << tc.status << ": " << s.error().debug();
        continue;
      }
      // ASSERT stops the test here, because the lines below call error() and need a failing
      // status.
      ASSERT_FALSE(s.ok()) << method << " " << tc.status;
      EXPECT_EQ(s.error().kind(), *tc.kind) << method << " " << tc.status;
      if (*tc.kind == ErrorKind::Http) {
        EXPECT_EQ(s.error().status(), tc.status);
        // For example, a 503 must read exactly "Le serveur a répondu 503.".
        EXPECT_EQ(s.error().message(), "Le serveur a répondu " + std::to_string(tc.status) + ".");
      }
    }
  }
  // Every exchange reached the server with its own method.
  auto reqs = server.requests();
  // Six operations times nineteen statuses gives 114 requests, so no exchange was refused before
  // it left or sent twice.
  ASSERT_EQ(reqs.size(), std::size(operations) * std::size(cases));
  for (std::size_t i = 0; i < std::size(operations); ++i) {
    // Each operation's block starts at index i × 19; PUT, for example, is operation 3, so its
    // first request is at index 57.
    EXPECT_EQ(reqs[i * std::size(cases)].method, operations[i].first);
  }
}

// ---------------------------------------------------------------------------------------------
// The log record of an exchange

TEST(ExchangeLog, OneInfoRecordPerAnswerWhateverItsStatus) {
  ScriptedServer server;
  // The trailing slash on the base address must not double the slash before the path in the logged
  // URL.
  auto c = session(server.url() + "/");
  LogCapture log;
  server.push(ScriptedResponse::with_status(200));
  // The space and the "é" must reach the log percent-encoded, the "é" as its UTF-8 bytes.
  ASSERT_TRUE(c.delete_path("/a b/é").ok());
  server.push(ScriptedResponse::with_status(404, "<html>gone</html>"));
  // MKCOL aims at a collection, so its logged URL ends with a slash even though the path does not.
  EXPECT_EQ(c.mkcol("/missing").error().kind(), ErrorKind::NotFound);
  server.push(ScriptedResponse::with_status(599));
  // 599 is not a known code, yet it still maps to an Http error that keeps its number.
  EXPECT_EQ(c.delete_path("/odd").error().status(), 599);

  // Each record reads "METHOD url → status reason", with the full URL; a code that has no reason
  // phrase is logged as "<unknown status code>".
  EXPECT_THAT(webdav_info(log),
              ::testing::ElementsAre("DELETE " + server.url() + "/a%20b/%C3%A9 → 200 OK",
                                     "MKCOL " + server.url() + "/missing/ → 404 Not Found",
                                     "DELETE " + server.url() + "/odd → 599 <unknown status code>"));
}

// Interim answers (a WebDAV server's "102 Processing" during a long MOVE) are not the answer: the
// final status is judged and logged, and only its body reaches the file.
TEST(ExchangeLog, InterimAnswersAreNotTheAnswer) {
  ScriptedServer server;
  auto c = session(server.url());
  ScriptedResponse moved;
  // Two 102 interim heads come before the final 201; only the 201 is judged and logged.
  moved.raw = "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
              "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  server.push(moved);
  ScriptedResponse refused;
  // One interim head, then 412, which maps to already_exists exactly as in the status table.
  refused.raw = "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
  server.push(refused);
  ScriptedResponse fetched;
  // The final head announces four bytes; the file must end up holding exactly them and nothing
  // from the interim head.
  fetched.raw = "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndata";
  server.push(fetched);
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(c.move_to("/a", "/b", false).ok());
  // Compares the whole AppError, not just its kind.
  EXPECT_EQ(c.move_to("/a", "/c", false).error(), AppError::already_exists());
  auto got = c.get_to_file("/f", dir.path() / "f");
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(read_file(dir.path() / "f"), "data");
  // The MOVE records name the source URL, not the destination.
  EXPECT_THAT(webdav_info(log), ::testing::ElementsAre("MOVE " + server.url() + "/a → 201 Created",
                                                       "MOVE " + server.url() + "/a → 412 Precondition Failed",
                                                       "GET " + server.url() + "/f → 200 OK"));
}

// With nothing listening, the connection is refused and no answer ever arrives.
TEST(ExchangeLog, NothingWhenTheServerCannotBeReached) {
  std::string address = "http://127.0.0.1:" + std::to_string(closed_port());
  auto c = session(address);
  LogCapture log;
  auto s = c.delete_path("/x");
  ASSERT_FALSE(s.ok());
  // The text is the transport's own description with the full URL; the message adds the "Réseau
  // indisponible : " prefix in front of it.
  EXPECT_EQ(s.error().kind(), ErrorKind::Network);
  EXPECT_EQ(s.error().text(), "error sending request for url (" + address + "/x)");
  EXPECT_EQ(s.error().message(), "Réseau indisponible : error sending request for url (" + address + "/x)");
  // No answer arrived, so not even the per-exchange info record is written.
  EXPECT_TRUE(log.records().empty());
}

TEST(ExchangeLog, TheTokenAndTheCredentialsNeverReachTheLog) {
  ScriptedServer server;
  auto c = session(server.url(), kUser, kToken);
  LogCapture log;
  // The four answers serve the three MKCOLs: 207 to the first, 401 to the second, then a redirect
  // and a 201 to the third.
  server.push(ScriptedResponse::with_status(207, "<multistatus/>"));
  server.push(ScriptedResponse::with_status(401));
  server.push(ScriptedResponse::redirect("/elsewhere"));
  server.push(ScriptedResponse::with_status(201));
  ASSERT_TRUE(c.mkcol("/a").ok());
  EXPECT_FALSE(c.mkcol("/b").ok());
  EXPECT_TRUE(c.mkcol("/c").ok());
  // Reads the Authorization header as the server received it on the first request.
  auto auth = server.requests().at(0).header("Authorization").value();
  ASSERT_FALSE(log.records().empty());
  for (auto& r : log.records()) {
    EXPECT_THAT(r.message, Not(HasSubstr(kToken)));
    // substr(6) drops the six-character "Basic " prefix, leaving only the encoded credentials.
    EXPECT_THAT(r.message, Not(HasSubstr(auth.substr(6))));
    EXPECT_THAT(r.message, Not(HasSubstr("Authorization")));
  }
}

// ---------------------------------------------------------------------------------------------
// What goes on the wire

TEST(RequestHeaders, CredentialsAgentAndAccept) {
  // A user and token together with the exact Authorization value expected on the wire.
  struct Case {
    std::string user, token, expected;
  };
  // Covers colons inside both parts, non-ASCII bytes, empty credentials and surrounding spaces;
  // each value is sent unchanged before encoding.
  const Case cases[] = {
      {"alice@example.org", "s3cret", "Basic YWxpY2VAZXhhbXBsZS5vcmc6czNjcmV0"},
      {"a:b", "c:d", "Basic YTpiOmM6ZA=="},                 // ":" kept in both parts
      {"zoé@exemple.fr", "clé", "Basic em/DqUBleGVtcGxlLmZyOmNsw6k="},  // UTF-8 bytes as they are
      {"", "", "Basic Og=="},
      {"u", " t ", "Basic dTogdCA="},  // nothing trimmed
  };
  ScriptedServer server;
  for (const auto& tc : cases) {
    // A new session per case, all on the same server, so the requests line up with the cases by
    // index.
    auto c = session(server.url(), tc.user, tc.token);
    server.push(ScriptedResponse::with_status(204));
    ASSERT_TRUE(c.delete_path("/x").ok());
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    // headers_named returns every value, so this also proves the header is sent exactly once.
    EXPECT_EQ(reqs[i].headers_named("Authorization"), std::vector<std::string>{cases[i].expected});
    // The version comes from the TOLVRANE_VERSION macro, so this check follows the build.
    EXPECT_EQ(reqs[i].header("User-Agent"), std::string("TolvraneDrive/") + TOLVRANE_VERSION);
    EXPECT_EQ(reqs[i].header("Accept"), "*/*");
    // No Expect header, so the client does not wait for an interim answer before it sends a body.
    EXPECT_EQ(reqs[i].header("Expect"), std::nullopt);
    EXPECT_EQ(reqs[i].target, "/x");
  }
}

// Apart from the headers each operation names, a request carries only what the transport adds
// for the connection itself (the host and the body's framing).
TEST(RequestHeaders, NothingBeyondTheNamedHeaders) {
  TempDir dir;
  write_file(dir.path() / "up.bin", "body");
  ScriptedServer server;
  auto c = session(server.url());
  // Only PROPFIND gets a queued answer; the other exchanges still succeed with nothing queued.
  server.push(ScriptedResponse::with_status(207, "<multistatus/>"));
  ASSERT_TRUE(c.propfind("/z", 1).ok());
  ASSERT_TRUE(c.get_to_file("/z/f", dir.path() / "down.bin").ok());
  ASSERT_TRUE(c.put_file(dir.path() / "up.bin", "/z/up.bin").ok());
  ASSERT_TRUE(c.delete_path("/z/f").ok());
  ASSERT_TRUE(c.mkcol("/z/d").ok());
  ASSERT_TRUE(c.move_to("/z/a", "/z/b", false).ok());
  ASSERT_TRUE(c.allowed_methods("/z").ok());

  // Names are compared in lower case, because HTTP header names are case-insensitive.
  const std::set<std::string> common = {"host", "user-agent", "accept", "authorization"};
  // Headers each method adds beyond the common ones; content-length covers the bodies of PROPFIND
  // and PUT.
  const std::map<std::string, std::set<std::string>> own = {
      {"PROPFIND", {"depth", "content-type", "content-length"}},
      {"GET", {}},
      {"PUT", {"content-length"}},
      {"DELETE", {}},
      {"MKCOL", {}},
      {"MOVE", {"destination", "overwrite"}},
      {"OPTIONS", {}},
  };
  auto reqs = server.requests();
  // One request per method, so any retry or extra exchange would break this count.
  ASSERT_EQ(reqs.size(), own.size());
  for (const auto& r : reqs) {
    // A multiset, so a header sent twice counts twice and fails the comparison.
    std::multiset<std::string> names;
    for (const auto& [name, value] : r.headers) {
      std::string lower;
      // The cast to unsigned char keeps std::tolower defined for bytes above 127.
      for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.insert(lower);
    }
    std::multiset<std::string> expected(common.begin(), common.end());
    expected.insert(own.at(r.method).begin(), own.at(r.method).end());
    EXPECT_EQ(names, expected) << r.method;
  }
}

TEST(RequestHeaders, MoveCarriesDestinationAndOverwrite) {
  ScriptedServer server;
  // The base address carries a path, and both the target and the Destination must keep it.
  auto c = session(server.url() + "/dav/");
  server.push(ScriptedResponse::with_status(201));
  server.push(ScriptedResponse::with_status(204));
  // The space and the "#" in the destination must be percent-encoded, or the "#" would cut the
  // URL.
  ASSERT_TRUE(c.move_to("/zone/old name.txt", "/zone/new #1.txt", false).ok());
  // A destination without a leading slash still lands under /dav/, and its trailing slash is kept.
  ASSERT_TRUE(c.move_to("/zone/a", "zone/b/", true).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "MOVE");
  EXPECT_EQ(reqs[0].target, "/dav/zone/old%20name.txt");
  // Destination is a full absolute URL, not just a path.
  EXPECT_EQ(reqs[0].header("Destination"), server.url() + "/dav/zone/new%20%231.txt");
  // The overwrite flag travels as "F" when false and "T" when true.
  EXPECT_EQ(reqs[0].header("Overwrite"), "F");
  EXPECT_EQ(reqs[1].header("Destination"), server.url() + "/dav/zone/b/");
  EXPECT_EQ(reqs[1].header("Overwrite"), "T");
  EXPECT_TRUE(reqs[0].body.empty());
}

// Nothing is queued here; each exchange still succeeds, and none may send a body or body headers.
TEST(RequestHeaders, BodylessMethodsSendNoBody) {
  ScriptedServer server;
  auto c = session(server.url());
  ASSERT_TRUE(c.delete_path("/a").ok());
  ASSERT_TRUE(c.mkcol("/b").ok());
  ASSERT_TRUE(c.allowed_methods("/c").ok());
  TempDir dir;
  ASSERT_TRUE(c.get_to_file("/d", dir.path() / "d").ok());
  for (auto& r : server.requests()) {
    EXPECT_TRUE(r.body.empty()) << r.method;
    EXPECT_EQ(r.header("Content-Type"), std::nullopt) << r.method;
    EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt) << r.method;
  }
}

TEST(RefusedRequests, DotPiecesAndControlCharactersNeverLeave) {
  ScriptedServer server;
  auto c = session(server.url());
  TempDir dir;
  write_file(dir.path() / "f", "x");
  // Paths with dot segments, given both as absolute paths and as bare pieces.
  const char* paths[] = {"/zone/../etc/passwd", "/zone/./f", "..", "/a/b/.."};
  for (const char* p : paths) {
    // The four statuses are all computed before the loop starts; both the source and the
    // destination of MOVE are checked.
    for (const Status& s : {c.delete_path(p), c.mkcol(p), c.move_to("/ok", p, false), c.move_to(p, "/ok", false)}) {
      ASSERT_FALSE(s.ok()) << p;
      EXPECT_EQ(s.error().kind(), ErrorKind::Other);
      // Refusals made before sending have kind Other and a "requête invalide : " prefix.
      EXPECT_THAT(s.error().text(), ::testing::StartsWith("requête invalide : "));
    }
    EXPECT_EQ(c.get_to_file(p, dir.path() / "g").error().kind(), ErrorKind::Other);
    EXPECT_EQ(c.put_file(dir.path() / "f", p).error().kind(), ErrorKind::Other);
    EXPECT_EQ(c.allowed_methods(p).error().kind(), ErrorKind::Other);
  }
  // A refused GET must not create its destination file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "g"));

  // Base addresses holding CR LF, a bare LF, a NUL and DEL; the length-4 string keeps the embedded
  // NUL.
  for (std::string bad : {server.url() + "/dav\r\nX-Injected: 1", server.url() + "/a\nb",
                          server.url() + std::string("/a\0b", 4), server.url() + "/\x7f"}) {
    // Opening the session accepts these addresses, so the refusal has to happen when each request
    // is built.
    auto d = session(bad);
    LogCapture log;
    auto s = d.delete_path("/x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Other);
    EXPECT_THAT(s.error().text(), ::testing::StartsWith("requête invalide : "));
    // The request is refused before any answer, so nothing at all is logged.
    EXPECT_TRUE(log.records().empty());
  }
  // Nothing from this whole test ever reached the server, not even a connection.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0u);
}

TEST(RefusedRequests, AddressesThatAreNoHttpUrl) {
  LogCapture log;
  // The HTTP client's own one-line description, without the parser's reason.
  for (const char* address : {"drive.example.org/dav", "", "http://[::1/dav", "http://127.0.0.1:99999/dav"}) {
    auto not_url = session(address);
    auto s = not_url.delete_path("/x");
    ASSERT_FALSE(s.ok()) << address;
    EXPECT_EQ(s.error().kind(), ErrorKind::Other) << address;
    // The text stays the same short line whatever made the address unreadable.
    EXPECT_EQ(s.error().text(), "requête invalide : adresse illisible") << address;
  }

  // This parses as a URL, but the transport cannot build a request for its scheme.
  auto ftp = session("ftp://127.0.0.1:1/dav");
  auto s = ftp.mkcol("/x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Network);
  // Unlike the unreadable addresses, this one is a Network error, and its text shows the full URL
  // with MKCOL's trailing slash.
  EXPECT_EQ(s.error().text(), "requête impossible à construire pour l'adresse (ftp://127.0.0.1:1/dav/x/)");
  EXPECT_TRUE(log.records().empty());
}

TEST(RefusedRequests, AHandshakeThatNeverEndsHitsTheConnectTimeOut) {
  // The scripted server speaks plain HTTP and waits for a request head: the TLS handshake never
  // completes, and the connect time-out (10 s, handshake included) ends the wait.
  ScriptedServer server;
  // An https address aimed at the plain-HTTP scripted server's port.
  std::string address = "https://127.0.0.1:" + std::to_string(server.port());
  auto c = session(address);
  LogCapture log;
  auto started = std::chrono::steady_clock::now();
  auto s = c.mkcol("/x");
  auto took = std::chrono::steady_clock::now() - started;
  // The wait lasts about the 10 s connect time-out: at least 9 s, and far below the 60 s bound.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(60));
  ASSERT_FALSE(s.ok());
  // The whole error must equal a network error carrying the transport's text.
  EXPECT_EQ(s.error(), AppError::network("error sending request for url (" + address + "/x/)"));
  EXPECT_TRUE(log.records().empty());
}

// ---------------------------------------------------------------------------------------------
// Redirects

ScriptedServer::Handler redirect_chain(int hops, std::string final_body) {
  // /start and any other target not beginning with "/hop" count as hop 0; with hops = 10 the chain
  // runs /start → /hop1 → … → /hop10, which answers 200, so there are 11 requests.
  return [hops, final_body](const RecordedRequest& r) {
    // /start → /hop1 → ... → /hopN → 200
    int n = 0;
    // rfind with position 0 is a prefix test; the number is read after the four characters "/hop".
    if (r.target.rfind("/hop", 0) == 0) n = std::stoi(r.target.substr(4));
    // Odd hops answer 307 and even hops 302, so both redirect codes are exercised.
    if (n < hops) return ScriptedResponse::redirect("/hop" + std::to_string(n + 1), n % 2 ? 307 : 302);
    return ScriptedResponse::with_status(200, final_body);
  };
}

// Ten redirects are followed, and the single info record names the first URL with the final
// status.
TEST(Redirects, TenAreFollowedWithTheFirstUrlInTheLog) {
  ScriptedServer server(redirect_chain(10, "final"));
  auto c = session(server.url());
  TempDir dir;
  LogCapture log;
  auto got = c.get_to_file("/start", dir.path() / "f");
  ASSERT_TRUE(got.ok()) << got.error().debug();
  // The result is the byte count written, five for "final".
  EXPECT_EQ(*got, 5u);
  EXPECT_EQ(read_file(dir.path() / "f"), "final");
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_THAT(webdav_info(log), ::testing::ElementsAre("GET " + server.url() + "/start → 200 OK"));
  // Credentials follow a redirect on the same host and port.
  for (auto& r : server.requests()) EXPECT_TRUE(r.header("Authorization").has_value()) << r.target;
}

// With eleven hops, the eleventh request (/hop10) answers with yet another redirect, and that one
// is not followed.
TEST(Redirects, TheEleventhIsRefused) {
  ScriptedServer server(redirect_chain(11, "final"));
  auto c = session(server.url());
  TempDir dir;
  LogCapture log;
  auto got = c.get_to_file("/start", dir.path() / "f");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  // A Network error, no file created and no record logged, since no final answer arrived.
  EXPECT_EQ(got.error().text(), "error following redirect for url (" + server.url() + "/start)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(server.requests().size(), 11u);
}

// Two servers listen on different ports, so the redirect leads to another origin.
TEST(Redirects, CredentialsStayOnTheirHost) {
  ScriptedServer other;
  ScriptedServer server;
  // A 307 to the other server's absolute URL; the method must stay MKCOL.
  server.push(ScriptedResponse::redirect(other.url() + "/landing", 307));
  auto c = session(server.url());
  ASSERT_TRUE(c.mkcol("/d").ok());
  ASSERT_EQ(other.requests().size(), 1u);
  // The Authorization header is dropped when the redirect leaves the original host and port.
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(other.requests()[0].method, "MKCOL");
}

// A 307 on PUT must send the whole 10000-byte body again to the new target.
TEST(Redirects, AnUploadIsSentAgainInFull) {
  TempDir dir;
  std::string content(10000, 'q');
  write_file(dir.path() / "f", content);
  ScriptedServer server;
  server.push(ScriptedResponse::redirect("/moved/f", 307));
  server.push(ScriptedResponse::with_status(201));
  auto c = session(server.url());
  auto up = c.put_file(dir.path() / "f", "/f");
  ASSERT_TRUE(up.ok()) << up.error().debug();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/moved/f");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, content);
}

// A 302 without a Location cannot be followed, so it counts as the final status.
TEST(Redirects, ANotFollowedRedirectIsAnHttpError) {
  ScriptedServer server;
  server.push(ScriptedResponse::with_status(302));  // no Location
  auto c = session(server.url());
  auto s = c.delete_path("/x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), AppError::http(302));
}

// ---------------------------------------------------------------------------------------------
// Downloads: the status first, then the file

class Downloads : public ::testing::Test {
 protected:
  // Declared before client, so it is built first: members are initialised in declaration order and
  // client needs server.url().
  ScriptedServer server;
  WebDavClient client = session(server.url());
  TempDir dir;
};

// An error status must neither touch an existing destination nor create a missing parent folder.
TEST_F(Downloads, AnErrorAnswerLeavesTheDestinationAlone) {
  const int statuses[] = {401, 403, 404, 409, 500, 503};
  for (int status : statuses) {
    // Rewritten on every pass, so each status is checked against the same original content.
    write_file(dir.path() / "precious.txt", "my only copy");
    server.push(ScriptedResponse::with_status(status, "<html>error page</html>"));
    auto got = client.get_to_file("/zone/precious.txt", dir.path() / "precious.txt");
    ASSERT_FALSE(got.ok()) << status;
    EXPECT_EQ(read_file(dir.path() / "precious.txt"), "my only copy") << status;

    server.push(ScriptedResponse::with_status(status, "<html>error page</html>"));
    got = client.get_to_file("/zone/new.txt", dir.path() / "sub" / "new.txt");
    ASSERT_FALSE(got.ok()) << status;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub")) << status;
  }
}

// A 4 MiB error body: the result is still not_found and the file keeps its old content.
TEST_F(Downloads, AHugeErrorBodyIsNotReadToTheEnd) {
  write_file(dir.path() / "f", "keep");
  server.push(ScriptedResponse::with_status(404, std::string(4 * 1024 * 1024, 'e')));
  auto got = client.get_to_file("/f", dir.path() / "f");
  EXPECT_EQ(got.error(), AppError::not_found());
  EXPECT_EQ(read_file(dir.path() / "f"), "keep");
}

// The body sent along with a redirect must not reach the file; only the final 200 body does.
TEST_F(Downloads, RedirectBodiesNeverReachTheFile) {
  ScriptedResponse hop = ScriptedResponse::redirect("/real");
  hop.body = "<p>moved</p>";
  server.push(hop);
  server.push(ScriptedResponse::with_status(200, "the real content"));
  ASSERT_TRUE(client.get_to_file("/f", dir.path() / "f").ok());
  EXPECT_EQ(read_file(dir.path() / "f"), "the real content");
}

// A 40000-byte body replaces a 25-byte file, so any length left over from the old content would
// show up here.
TEST_F(Downloads, SuccessTruncatesCreatesFoldersAndReportsProgress) {
  write_file(dir.path() / "old.txt", "a much longer old content");
  std::string body(40000, 'b');
  server.push(ScriptedResponse::with_status(200, body));
  // Records each progress call as the bytes done so far and the announced total.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  auto got = client.get_to_file("/f", dir.path() / "old.txt",
                                [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                  progress.emplace_back(done, total);
                                });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, body.size());
  EXPECT_EQ(read_file(dir.path() / "old.txt"), body);
  ASSERT_FALSE(progress.empty());
  // The last call reports the full 40000 bytes.
  EXPECT_EQ(progress.back().first, body.size());
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // The total is the announced Content-Length, 40000, in every call.
    EXPECT_EQ(progress[i].second, body.size());
    if (i > 0) {
      // Each call reports more bytes than the previous one.
      EXPECT_GT(progress[i].first, progress[i - 1].first);
    }
  }

  server.push(ScriptedResponse::with_status(200, "deep"));
  // The missing parent folders a and b are created.
  ASSERT_TRUE(client.get_to_file("/f", dir.path() / "a" / "b" / "c.txt").ok());
  EXPECT_EQ(read_file(dir.path() / "a" / "b" / "c.txt"), "deep");
}

TEST_F(Downloads, EmptySuccessBodiesStillMakeAFile) {
  // Both 200 and 204 with no body must leave an empty file, even where an older file existed.
  for (int status : {200, 204}) {
    write_file(dir.path() / "f", "old");
    server.push(ScriptedResponse::with_status(status));
    auto got = client.get_to_file("/f", dir.path() / "f");
    ASSERT_TRUE(got.ok()) << status;
    EXPECT_EQ(*got, 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "f"));
    EXPECT_EQ(read_file(dir.path() / "f"), "");
  }
}

// With no Content-Length, whether the body ends when the connection closes or comes chunked, every
// progress call gets an empty total.
TEST_F(Downloads, WithoutAnnouncedLengthTheTotalIsNone) {
  ScriptedResponse close_delimited = ScriptedResponse::with_status(200, "until the end");
  // The body is delimited by the server closing the connection.
  close_delimited.send_content_length = false;
  ScriptedResponse chunked = ScriptedResponse::with_status(200, "in chunks");
  chunked.chunked = true;
  for (auto& [response, expected] : std::vector<std::pair<ScriptedResponse, std::string>>{
           {close_delimited, "until the end"}, {chunked, "in chunks"}}) {
    server.push(response);
    std::vector<std::optional<std::uint64_t>> totals;
    auto got = client.get_to_file("/f", dir.path() / "f",
                                  [&](std::uint64_t, std::optional<std::uint64_t> total) { totals.push_back(total); });
    ASSERT_TRUE(got.ok()) << got.error().debug();
    EXPECT_EQ(read_file(dir.path() / "f"), expected);
    ASSERT_FALSE(totals.empty());
    for (auto& t : totals) EXPECT_EQ(t, std::nullopt);
  }
}

// The head announces 1000 bytes but only 18 arrive before the connection ends.
TEST_F(Downloads, ABodyThatBreaksOffKeepsThePartAndFailsAsNetwork) {
  ScriptedResponse truncated = ScriptedResponse::with_status(200, "only the beginning");
  truncated.content_length = 1000;
  server.push(truncated);
  LogCapture log;
  auto got = client.get_to_file("/zone/f", dir.path() / "f");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  EXPECT_EQ(got.error().text(), "request or response body error for url (" + server.url() + "/zone/f)");
  // The bytes that did arrive stay in the file; nothing removes them.
  EXPECT_EQ(read_file(dir.path() / "f"), "only the beginning");
  // The answer did arrive: its record is written.
  EXPECT_THAT(webdav_info(log), ::testing::ElementsAre("GET " + server.url() + "/zone/f → 200 OK"));
}

// The connection is cut before any answer, so no file is created.
TEST_F(Downloads, ACutConnectionIsANetworkError) {
  ScriptedResponse cut;
  cut.cut = true;
  server.push(cut);
  auto got = client.get_to_file("/f", dir.path() / "f");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  EXPECT_EQ(got.error().text(), "error sending request for url (" + server.url() + "/f)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
}

// The parent path is a plain file, so creating the folders fails, and the error names the parent.
TEST_F(Downloads, AnUnwritableDestinationIsAnOtherError) {
  write_file(dir.path() / "plain", "x");
  server.push(ScriptedResponse::with_status(200, "content"));
  auto got = client.get_to_file("/f", dir.path() / "plain" / "f");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Other);
  EXPECT_THAT(got.error().text(), ::testing::StartsWith("création de " + (dir.path() / "plain").string() + " : "));

  std::filesystem::create_directory(dir.path() / "adir");
  server.push(ScriptedResponse::with_status(200, "content"));
  // The destination is a folder; the failure comes when writing and names the destination.
  got = client.get_to_file("/f", dir.path() / "adir");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "écriture de " + (dir.path() / "adir").string() + " : Is a directory");
}

// ---------------------------------------------------------------------------------------------
// Stalls

class Stalls : public ::testing::Test {
 protected:
  // A session whose exchanges fail after 2 s under the least speed.
  static WebDavClient stalling(const std::string& address) {
    // A stall window of 2 s instead of the default, so these tests end quickly.
    SessionOptions options;
    options.http.stall_window = std::chrono::seconds(2);
    auto c = WebDavClient::open_session(address, kUser, kToken, std::move(options));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
};

// The server sends 1000 of the 5000 bytes and then stops.
TEST_F(Stalls, AStalledBodyFailsAsNetwork) {
  ScriptedServer server;
  ScriptedResponse stalled = ScriptedResponse::with_status(200, std::string(5000, 's'));
  stalled.stall_after = 1000;
  server.push(stalled);
  auto c = stalling(server.url());
  TempDir dir;
  auto started = std::chrono::steady_clock::now();
  auto got = c.get_to_file("/big", dir.path() / "big");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  EXPECT_EQ(got.error().text(), "request or response body error for url (" + server.url() + "/big)");
  // Exactly the 1000 bytes that arrived are left in the file.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "big"), 1000u);
  // The 2 s stall window ends the exchange well before 30 s.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The server stays silent for five minutes; the stall window has to end the wait.
TEST_F(Stalls, AServerThatNeverAnswersFailsAsNetwork) {
  ScriptedServer server;
  ScriptedResponse silent;
  silent.delay = std::chrono::minutes(5);
  server.push(silent);
  auto c = stalling(server.url());
  auto s = c.mkcol("/d");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Network);
  // No head arrived, so the text is the sending error, with MKCOL's trailing slash.
  EXPECT_EQ(s.error().text(), "error sending request for url (" + server.url() + "/d/)");
}

// ---------------------------------------------------------------------------------------------
// Uploads

class Uploads : public ::testing::Test {
 protected:
  // Declared before client, because client is built from server.url().
  ScriptedServer server;
  WebDavClient client = session(server.url());
  TempDir dir;
};

TEST_F(Uploads, SendsExactlyTheFileWithItsLengthAndReportsWhatItRead) {
  std::string content;
  // "0,1,…,2999," is 10×2 + 90×3 + 900×4 + 2000×5 = 13890 bytes.
  for (int i = 0; i < 3000; ++i) content += std::to_string(i) + ",";
  write_file(dir.path() / "data.csv", content);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "data.csv").c_str(), &st), 0);
  server.push(ScriptedResponse::with_status(201));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto up = client.put_file(dir.path() / "data.csv", "/zone/data.csv",
                            [&](std::uint64_t sent, std::uint64_t total) { progress.emplace_back(sent, total); });
  ASSERT_TRUE(up.ok()) << up.error().debug();
  EXPECT_EQ(up->size, content.size());
  // The reported mtime is the file's modification time in whole seconds, as stat gives it.
  EXPECT_EQ(up->mtime, st.st_mtim.tv_sec);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  // The length is announced up front; no chunked encoding is used.
  EXPECT_EQ(req.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(req.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(req.body, content);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, content.size());
  EXPECT_EQ(progress.back().second, content.size());
  // Pieces of at most 4096 bytes.
  std::uint64_t before = 0;
  for (auto& [sent, total] : progress) {
    // Pieces of at most 4096 bytes, so the 13890 bytes take at least four progress calls.
    EXPECT_LE(sent - before, 4096u);
    before = sent;
  }
}

// An empty file is sent with Content-Length "0" and an empty body.
TEST_F(Uploads, AnEmptyFileIsSentWithLengthZero) {
  write_file(dir.path() / "empty", "");
  server.push(ScriptedResponse::with_status(201));
  auto up = client.put_file(dir.path() / "empty", "/empty");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->size, 0u);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Content-Length"), "0");
  EXPECT_EQ(req.body, "");
}

// The first progress call cuts the file to 4096 bytes after 200000 have been announced, so the
// body ends early.
TEST_F(Uploads, AFileThatEndsEarlyFailsAsNetwork) {
  auto path = dir.path() / "shrinking";
  write_file(path, std::string(200000, 'z'));
  bool shrunk = false;
  auto up = client.put_file(path, "/shrinking", [&](std::uint64_t, std::uint64_t) {
    if (!shrunk) {
      std::filesystem::resize_file(path, 4096);
      shrunk = true;
    }
  });
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().kind(), ErrorKind::Network);
  EXPECT_EQ(up.error().text(), "error sending request for url (" + server.url() + "/shrinking)");
  // The server saw an announced length that never arrived.
  for (int i = 0; i < 100 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server.requests().size(), 1u);
  // complete is false: the server never got all of the announced bytes.
  EXPECT_FALSE(server.requests()[0].complete);
  EXPECT_EQ(server.requests()[0].header("Content-Length"), "200000");
}

// The first progress call appends 50000 bytes; only the 10000 announced bytes may be sent.
TEST_F(Uploads, AFileThatGrowsSendsOnlyWhatWasAnnounced) {
  auto path = dir.path() / "growing";
  write_file(path, std::string(10000, 'g'));
  server.push(ScriptedResponse::with_status(201));
  bool grown = false;
  auto up = client.put_file(path, "/growing", [&](std::uint64_t, std::uint64_t) {
    if (!grown) {
      std::ofstream(path, std::ios::app) << std::string(50000, 'X');
      grown = true;
    }
  });
  ASSERT_TRUE(up.ok()) << up.error().debug();
  EXPECT_EQ(up->size, 10000u);
  EXPECT_EQ(server.requests().at(0).body, std::string(10000, 'g'));
}

TEST_F(Uploads, LocalFailuresBeforeSending) {
  // Failures on the local side are reported as Other, with a "lecture de <path> : " prefix.
  auto missing = client.put_file(dir.path() / "nope", "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            AppError::other("lecture de " + (dir.path() / "nope").string() + " : No such file or directory"));
  auto folder = client.put_file(dir.path(), "/dir");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), AppError::other("lecture de " + dir.path().string() + " : Is a directory"));
  // A FIFO exists but is not a regular file, so it is refused with a message of its own.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto fifo = client.put_file(dir.path() / "fifo", "/fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(),
            AppError::other("lecture de " + (dir.path() / "fifo").string() + " : ce n'est pas un fichier ordinaire"));
  // No request reaches the server in any of the three cases.
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// OPTIONS

TEST(AllowedMethods, TheAllowHeaderWhenItIsPlainText) {
  struct Case {
    // Header lines the OPTIONS answer carries, and the Allow value expected back.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> expected;
  };
  // The value comes back as sent, tab included, whatever the case of the header name; with two
  // Allow headers only the first is returned; a non-ASCII value or a missing header gives an empty
  // optional.
  const Case cases[] = {
      {{{"Allow", "OPTIONS,GET,HEAD,PROPFIND,PUT"}}, "OPTIONS,GET,HEAD,PROPFIND,PUT"},
      {{{"allow", "GET,\tPUT"}}, "GET,\tPUT"},
      {{{"Allow", "GET"}, {"Allow", "PUT"}}, "GET"},
      {{{"Allow", "GET, PRÜF"}}, std::nullopt},
      {{{"DAV", "1,2"}}, std::nullopt},
  };
  ScriptedServer server;
  auto c = session(server.url());
  for (const auto& tc : cases) {
    ScriptedResponse r;
    // With only headers set, the answer succeeds, and the Allow value is read from it.
    r.headers = tc.headers;
    server.push(r);
    auto got = c.allowed_methods("/zone");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, tc.expected);
  }
  server.push(ScriptedResponse::with_status(405));
  // 405 maps to already_exists, as in the status table.
  EXPECT_EQ(c.allowed_methods("/zone").error(), AppError::already_exists());
  EXPECT_EQ(server.requests().at(0).method, "OPTIONS");
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST(Connections, ConsecutiveRequestsOfASessionAndItsCopiesShareOne) {
  // Eleven exchanges from a session and its copy, a 404 among them, all travel over a single
  // connection.
  ScriptedServer server;
  auto c = session(server.url());
  TempDir dir;
  write_file(dir.path() / "f", "data");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.delete_path("/d" + std::to_string(i)).ok());
  // The copy shares the original's connection, so its requests do not open a new one.
  WebDavClient copy = c;
  ASSERT_TRUE(copy.mkcol("/m").ok());
  ASSERT_TRUE(copy.put_file(dir.path() / "f", "/f").ok());
  ASSERT_TRUE(c.get_to_file("/f", dir.path() / "g").ok());
  server.push(ScriptedResponse::with_status(404));
  EXPECT_FALSE(c.mkcol("/x").ok());
  ASSERT_TRUE(c.allowed_methods("/").ok());
  EXPECT_EQ(server.connections(), 1u);
  // The client-side count of opened connections agrees with the server's.
  EXPECT_EQ(WebDavClientAccess::http(c)->connections_opened(), 1u);
}

// Six threads, each with its own copy, send 6 × 20 = 120 MKCOLs.
TEST(Connections, ParallelRequestsFromManyThreads) {
  ScriptedServer server;
  auto c = session(server.url());
  std::vector<std::thread> threads;
  // Atomic, since all six threads increment it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      WebDavClient mine = c;
      for (int i = 0; i < 20; ++i) {
        if (!mine.mkcol("/t" + std::to_string(t) + "/" + std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests().size(), 120u);
  // At most one connection per thread working at the same time.
  EXPECT_LE(server.connections(), 6u);
}

// Copies of one session in several threads at once, each running every kind of exchange: every
// answer reaches the thread that asked for it, whole.
TEST(Connections, CopiesInManyThreadsGetTheirOwnAnswers) {
  // Each answer is built from the request itself, so a thread can spot an answer that was meant
  // for another thread.
  ScriptedServer server([](const RecordedRequest& r) {
    if (r.method == "GET") return ScriptedResponse::with_status(200, "content of " + r.target);
    if (r.method == "PROPFIND") {
      // The listing names the folder itself plus a child "f"; the test expects list_folder to
      // return only the child.
      auto a = ScriptedResponse::with_status(
          207, "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + r.target +
                   "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                   "</D:propstat></D:response><D:response><D:href>" + r.target +
                   "f</D:href></D:response></D:multistatus>");  // a listing's target ends with "/"
      a.header("Content-Type", "application/xml; charset=utf-8");
      return a;
    }
    // 201 only for exactly 5000 bytes, so a truncated or mixed-up upload gets 400 and fails.
    if (r.method == "PUT") return ScriptedResponse::with_status(r.body.size() == 5000 ? 201 : 400);
    // DELETE and anything else answer 204.
    return ScriptedResponse::with_status(204);
  });
  auto c = session(server.url());
  TempDir dir;
  write_file(dir.path() / "up", std::string(5000, 'u'));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      WebDavClient mine = c;
      for (int i = 0; i < 15; ++i) {
        const std::string base = "/t" + std::to_string(t) + "_" + std::to_string(i);
        auto listed = mine.list_folder(base);
        // Exactly one entry, whose path is the folder path followed by "/f".
        if (!listed.ok() || listed->size() != 1 || listed->at(0).path != base + "/f") ++failures;
        // One download file per thread, so its content can only come from that thread's own
        // answer.
        const auto local = dir.path() / ("down" + std::to_string(t));
        auto got = mine.get_to_file(base + "/g", local);
        if (!got.ok() || read_file(local) != "content of " + base + "/g") ++failures;
        if (!mine.put_file(dir.path() / "up", base + "/p").ok()) ++failures;
        if (!mine.delete_path(base + "/d").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads × 15 rounds × 4 exchanges = 360 requests.
  EXPECT_EQ(server.requests().size(), 6u * 15u * 4u);
}

TEST(Connections, AConnectionTheServerClosedIsReplaced) {
  ScriptedServer server;
  auto c = session(server.url());
  ScriptedResponse closing = ScriptedResponse::with_status(204);
  // The server closes the connection after this answer, so the next request has to open a new one.
  closing.close_after = true;
  server.push(closing);
  ASSERT_TRUE(c.delete_path("/a").ok());
  ASSERT_TRUE(c.delete_path("/b").ok());
  // Two connections: the closed one and its replacement.
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace tolvrane

namespace tolvrane {
namespace {

// Broken answers must end in errors: only the GET's kind is checked, while PROPFIND and OPTIONS
// merely have to fail.
TEST(MalformedAnswers, AreErrorsNeverCrashes) {
  struct Case {
    const char* what;
    std::string raw;
    ErrorKind kind;
  };
  // Only the error status with a short body is an Http error, since its status line and head were
  // read whole; every other case breaks the head or its framing and is a Network error.
  const Case cases[] = {
      {"not http at all", "garbage\r\n\r\n", ErrorKind::Network},
      {"status not a number", "HTTP/1.1 abc Nope\r\nContent-Length: 0\r\n\r\n", ErrorKind::Network},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", ErrorKind::Network},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       ErrorKind::Network},
      {"head cut in the middle", "HTTP/1.1 200 OK\r\nContent-Le", ErrorKind::Network},
      {"nothing but a status line", "HTTP/1.1 404 Not Found\r\n", ErrorKind::Network},
      {"an error status with a broken body", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nshort",
       ErrorKind::Http},
      {"a header without colon", "HTTP/1.1 409 Conflict\r\nno colon here\r\nContent-Length: 0\r\n\r\n",
       ErrorKind::Network},
      // A length that cannot be read makes the framing unknowable: the answer is refused, not read
      // until the connection closes and taken as complete.
      {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello",
       ErrorKind::Network},
      {"a length of 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello",
       ErrorKind::Network},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", ErrorKind::Network},
      {"a length with letters after it", "HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\nhello",
       ErrorKind::Network},
      {"a hexadecimal length", "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello", ErrorKind::Network},
      {"a list of different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 7\r\n\r\nhello",
       ErrorKind::Network},
      {"a length of 2^63-1 and a short body", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nhello",
       ErrorKind::Network},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
       ErrorKind::Network},
      {"a NUL byte in a header", std::string("HTTP/1.1 200 OK\r\nX-Odd: a\0b\r\nContent-Length: 0\r\n\r\n", 50),
       ErrorKind::Network},
  };
  // One folder for all cases; each case's GET targets the same file f.
  TempDir dir;
  for (const auto& tc : cases) {
    // A fresh server per case, so no queued answer or open connection carries over from one case
    // to the next.
    ScriptedServer server;
    ScriptedResponse r;
    r.raw = tc.raw;
    // The connection is closed after each answer, so each of the three exchanges reaches a broken
    // answer on a new connection.
    r.close_after = true;
    // Three copies, one each for GET, PROPFIND and OPTIONS.
    server.push(r);
    server.push(r);
    server.push(r);
    auto c = session(server.url());
    auto got = c.get_to_file("/f", dir.path() / "f");
    ASSERT_FALSE(got.ok()) << tc.what;
    EXPECT_EQ(got.error().kind(), tc.kind) << tc.what << ": " << got.error().debug();
    auto listed = c.propfind("/", 1);
    ASSERT_FALSE(listed.ok()) << tc.what;
    auto allow = c.allowed_methods("/");
    ASSERT_FALSE(allow.ok()) << tc.what;
  }
}

}  // namespace
}  // namespace tolvrane

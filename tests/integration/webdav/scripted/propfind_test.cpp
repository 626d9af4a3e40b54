// The PROPFIND exchange against the scripted server: the request, the status rules, charsets
// and byte-order marks, unreadable XML, the listed folder's own entry, the address's path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log.h"
#include "log_capture.h"
#include "scripted_server.h"
#include "webdav/client.h"
#include "webdav/propfind.h"

namespace tolvrane {
namespace {

using test::LogCapture;
using test::ScriptedResponse;
using test::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::Field;

// ASSERT_* cannot be used in a function that returns a value, so a failed open is recorded with
// EXPECT_TRUE before the value is taken out.
WebDavClient session(const std::string& address) {
  auto c = WebDavClient::open_session(address, "alice@example.org", "tok");
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Builds one response element whose status is always 200 OK. A collection gets a resourcetype with
// a collection child, and a file gets an empty resourcetype. `extra` goes inside prop, after the
// resourcetype.
std::string response_xml(const std::string& href, bool collection, const std::string& extra = "") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
         (collection ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>") + extra +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Binds the D prefix to DAV: around the given responses. An empty vector yields a multistatus that
// lists nothing.
std::string multistatus(const std::vector<std::string>& responses) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  for (auto& r : responses) out += r;
  return out + "</D:multistatus>";
}

// Sets the Content-Type header only when `content_type` is non-empty, so passing "" sends a
// response with no Content-Type at all.
ScriptedResponse answer(int status, std::string body, std::string content_type = "application/xml; charset=utf-8") {
  auto r = ScriptedResponse::with_status(status, std::move(body));
  if (!content_type.empty()) r.header("Content-Type", std::move(content_type));
  return r;
}

// Keeps the listing order and duplicates, so ElementsAre checks both.
std::vector<std::string> paths_of(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(Propfind, TheRequestOnTheWire) {
  ScriptedServer server;
  auto c = session(server.url());
  // Each request takes the next pushed answer, so one answer is queued for each of the two
  // requests below.
  server.push(answer(207, multistatus({})));
  server.push(answer(207, multistatus({})));
  // The space and the two UTF-8 bytes of é are percent-encoded on the wire, and a trailing "/" is
  // added because this is a listing.
  ASSERT_TRUE(c.propfind("/zone/dossier é", 1).ok());
  ASSERT_TRUE(c.check_connection().ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PROPFIND");
  EXPECT_EQ(reqs[0].target, "/zone/dossier%20%C3%A9/");  // a listing names its folder with its "/"
  EXPECT_EQ(reqs[0].header("Depth"), "1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/xml; charset=utf-8");
  // This is the byte length of kPropfindTaggedBody. The untagged body below is 197 bytes, 17
  // fewer. This request used the default, which asks for entity tags.
  EXPECT_EQ(reqs[0].header("Content-Length"), "214");
  EXPECT_EQ(reqs[0].body, std::string(kPropfindTaggedBody));
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("TolvraneDrive/") + TOLVRANE_VERSION);
  EXPECT_TRUE(reqs[0].header("Authorization").has_value());
  // check_connection: the root, depth 0, and no entity tags asked.
  EXPECT_EQ(reqs[1].target, "/");
  EXPECT_EQ(reqs[1].header("Depth"), "0");
  EXPECT_EQ(reqs[1].header("Content-Length"), "197");
  EXPECT_EQ(reqs[1].body, std::string(kPropfindBody));
}

// The sync engine's requests ask for the entity tags it tells versions apart by; a listing for
// the user does not.
TEST(Propfind, EntityTagsAreAskedWhereTheEngineReadsThem) {
  ScriptedServer server;
  auto c = session(server.url());
  // Four identical answers, one for each of the four calls below.
  for (int i = 0; i < 4; ++i) server.push(answer(207, multistatus({response_xml("/z/", true)})));
  ASSERT_TRUE(c.list_folder("/z").ok());
  ASSERT_TRUE(c.stat("/z").ok());
  ASSERT_TRUE(c.propfind("/z", 1, EntityTags::Ask).ok());
  ASSERT_TRUE(c.propfind("/z", 1, EntityTags::Skip).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // list_folder, stat and an explicit EntityTags::Ask all send the tagged body. Only
  // EntityTags::Skip sends the plain one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].body, std::string(kPropfindTaggedBody)) << i;
  EXPECT_EQ(reqs[3].body, std::string(kPropfindBody));
}

TEST(Propfind, StatusRules) {
  struct Case {
    int status;
    std::optional<AppError> error;  // none: read as a listing
  };
  // 207 and 200 are read as listings. Other 2xx codes become protocol errors that name the code
  // with its reason phrase, or "<unknown status code>" when it has none. 401, 404 and 405 map to
  // their own kinds, and other failures such as 500 become http(status).
  const Case cases[] = {
      {207, std::nullopt},
      {200, std::nullopt},
      {204, AppError::protocol("PROPFIND a répondu 204 No Content au lieu de 207")},
      {201, AppError::protocol("PROPFIND a répondu 201 Created au lieu de 207")},
      {299, AppError::protocol("PROPFIND a répondu 299 <unknown status code> au lieu de 207")},
      {401, AppError::unauthorized()},
      {404, AppError::not_found()},
      {405, AppError::already_exists()},
      {500, AppError::http(500)},
  };
  ScriptedServer server;
  auto c = session(server.url());
  for (const auto& tc : cases) {
    // 204 gets an empty body because No Content carries none. Every other case carries a one-file
    // listing, so the error cases show that the body is ignored for those statuses.
    server.push(answer(tc.status, tc.status == 204 ? "" : multistatus({response_xml("/zone/a.txt", false)})));
    auto got = c.propfind("/zone", 1);
    if (!tc.error) {
      ASSERT_TRUE(got.ok()) << tc.status;
      EXPECT_THAT(paths_of(*got), ElementsAre("/zone/a.txt")) << tc.status;
    } else {
      ASSERT_FALSE(got.ok()) << tc.status;
      EXPECT_EQ(got.error(), *tc.error) << tc.status;
    }
  }
  // The message prefixes the protocol text with the French label for an unreadable WebDAV
  // response.
  EXPECT_EQ(AppError::protocol("PROPFIND a répondu 204 No Content au lieu de 207").message(),
            "Réponse WebDAV illisible : PROPFIND a répondu 204 No Content au lieu de 207");
}

TEST(Propfind, CharsetsAndByteOrderMarks) {
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    std::string expected_name;
  };
  // Wraps a single file entry whose displayname is `name` as given, in raw bytes. The test reads
  // that displayname back as the entry's name.
  auto doc = [](const std::string& name) {
    return "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\">" +
           response_xml("/z/f", false, "<D:displayname>" + name + "</D:displayname>") + "</multistatus>";
  };
  // Each input byte becomes a 16-bit unit with a zero high byte. This is correct for ASCII and for
  // é, byte 0xE9 as U+00E9. The result is prefixed with its byte-order mark; for example "a" in
  // little-endian becomes FF FE 61 00.
  auto utf16 = [](const std::string& ascii_with_e_acute, bool little) {
    // The text is ASCII apart from "\xE9" (é), written as UTF-16.
    std::string out = little ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
    for (char ch : ascii_with_e_acute) {
      unsigned char u = static_cast<unsigned char>(ch);
      if (little) {
        out += static_cast<char>(u);
        out += '\0';
      } else {
        out += '\0';
        out += static_cast<char>(u);
      }
    }
    return out;
  };
  // An iso-8859-1 label is decoded as windows-1252, so 0x80 becomes €. The label is matched
  // case-insensitively and may be quoted. An unknown label falls back to UTF-8, and an invalid
  // byte 0xFF becomes EF BF BD (U+FFFD). A BOM overrides any label.
  const Case cases[] = {
      {"utf-8 as declared", doc("caf\xC3\xA9"), "application/xml; charset=utf-8", "café"},
      {"no content type", doc("caf\xC3\xA9"), "", "café"},
      {"latin-1 label reads as windows-1252", doc("caf\xE9 \x80"), "text/xml; charset=iso-8859-1", "café €"},
      {"quoted label, other case", doc("caf\xE9"), "text/xml; Charset=\"Latin1\"", "café"},
      {"unknown label falls back to utf-8", doc("caf\xC3\xA9"), "text/xml; charset=x-unheard-of", "café"},
      {"malformed utf-8 becomes U+FFFD", doc("caf\xFF"), "text/xml", "caf\xEF\xBF\xBD"},
      {"utf-8 BOM", "\xEF\xBB\xBF" + doc("caf\xC3\xA9"), "text/xml; charset=iso-8859-1", "café"},
      {"utf-16le BOM beats the label", utf16(doc("caf\xE9"), true), "text/xml; charset=iso-8859-1", "café"},
      {"utf-16be BOM", utf16(doc("caf\xE9"), false), "application/xml", "café"},
  };
  ScriptedServer server;
  auto c = session(server.url());
  for (const auto& tc : cases) {
    server.push(answer(207, tc.body, tc.content_type));
    auto got = c.propfind("/z", 1);
    ASSERT_TRUE(got.ok()) << tc.what << ": " << got.error().debug();
    ASSERT_EQ(got->size(), 1u) << tc.what;
    EXPECT_EQ(got->at(0).name, tc.expected_name) << tc.what;
  }
}

TEST(Propfind, UnreadableXmlIsAProtocolError) {
  // The four bodies are: a mismatched end tag, an undefined entity, a document cut inside a tag,
  // and a lone end tag.
  const std::string bodies[] = {
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href></D:respons></D:multistatus>",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a &bogus; </D:href>",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href",
      "</D:multistatus>",
  };
  ScriptedServer server;
  auto c = session(server.url());
  for (const auto& body : bodies) {
    server.push(answer(207, body));
    auto got = c.propfind("/", 1);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error().kind(), ErrorKind::Protocol) << body;
    // Every protocol error must carry some text to show.
    EXPECT_FALSE(got.error().text().empty());
  }
  // An HTML page that happens to be well-formed lists nothing, without error.
  server.push(answer(200, "<html><body><p>Bienvenue</p></body></html>", "text/html"));
  auto got = c.propfind("/", 1);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(Propfind, ABodyThatBreaksOffIsANetworkError) {
  ScriptedServer server;
  auto c = session(server.url());
  auto r = answer(207, multistatus({response_xml("/a", false)}));
  // Declares 500 more bytes than are sent, so the body ends early. This must give a network error
  // rather than a parse error.
  r.content_length = r.body.size() + 500;
  server.push(r);
  auto got = c.propfind("/", 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  // The URL in the message is the request's own URL, with the trailing "/" of the listed root.
  EXPECT_EQ(got.error().text(), "request or response body error for url (" + server.url() + "/)");
}

TEST(Propfind, TheListedFolderItselfIsDroppedAtDepthOne) {
  ScriptedServer server;
  auto c = session(server.url());
  std::string host = server.url();
  // The folder appears three times: with lowercase escapes, unescaped, and as an absolute URL with
  // host and uppercase escapes. At depth 1 all three are recognised as the folder itself and
  // dropped. rapport.pdf appears twice and both copies are kept.
  auto body = multistatus({
      response_xml("/mon%20dossier%20%c3%a9/", true),
      response_xml("/mon dossier é", true),
      response_xml(host + "/mon%20dossier%20%C3%A9/", true),
      response_xml("/mon%20dossier%20%c3%a9/rapport.pdf", false, "<D:getcontentlength>42</D:getcontentlength>"),
      response_xml("/mon%20dossier%20%c3%a9/sous/", true),
      response_xml("/mon%20dossier%20%c3%a9/rapport.pdf", false),
  });
  server.push(answer(207, body));
  server.push(answer(207, body));
  server.push(answer(207, body));
  auto listed = c.propfind("/mon dossier é/", 1);
  ASSERT_TRUE(listed.ok()) << listed.error().debug();
  // Paths are decoded, and the trailing "/" of the subfolder "sous" is removed.
  EXPECT_THAT(paths_of(*listed), ElementsAre("/mon dossier é/rapport.pdf", "/mon dossier é/sous",
                                             "/mon dossier é/rapport.pdf"));
  // The size comes from getcontentlength; the second rapport.pdf entry has none.
  EXPECT_EQ(listed->at(0).size, 42u);
  EXPECT_TRUE(listed->at(1).is_dir);

  // At depth 0 nothing is dropped, so all six responses come back as entries.
  auto alone = c.propfind("/mon dossier é", 0);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->size(), 6u);

  // stat yields the folder's own entry, under the path without a trailing slash.
  auto first = c.stat("/mon dossier é");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->path, "/mon dossier é");
  EXPECT_TRUE((*first)->is_dir);
}

TEST(Propfind, HrefsAreReadRelativeToTheAddressPath) {
  ScriptedServer server;
  // Hrefs are read relative to the address's path, both as bare paths and as absolute URLs. The
  // folder itself is still dropped.
  auto c = session(server.url() + "/remote.php/dav/");
  server.push(answer(207, multistatus({
                              response_xml("/remote.php/dav/Projets/", true),
                              response_xml("/remote.php/dav/Projets/plan.txt", false),
                              response_xml(server.url() + "/remote.php/dav/Projets/sub/", true),
                          })));
  auto got = c.propfind("/Projets", 1);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_THAT(paths_of(*got), ElementsAre("/Projets/plan.txt", "/Projets/sub"));
  // The request target joins the address's path with the listed folder and adds the trailing "/".
  EXPECT_EQ(server.requests().at(0).target, "/remote.php/dav/Projets/");

  // The address's own folder is the root "/".
  server.push(answer(207, multistatus({response_xml("/remote.php/dav/", true)})));
  // The href equal to the address's own path maps to "/".
  auto root = c.stat("/");
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ((*root)->path, "/");

  // An address whose path is escaped is compared decoded.
  auto escaped = session(server.url() + "/mes%20fichiers");
  server.push(answer(207, multistatus({response_xml("/mes%20fichiers/Zone/", true),
                                       response_xml("/mes%20fichiers/Zone/a", false)})));
  auto z = escaped.propfind("/Zone", 1);
  ASSERT_TRUE(z.ok());
  EXPECT_THAT(paths_of(*z), ElementsAre("/Zone/a"));
}

TEST(Propfind, StatAndCheckConnection) {
  ScriptedServer server;
  auto c = session(server.url());
  server.push(answer(207, multistatus({})));
  // An empty multistatus means the entry is absent: stat succeeds with no value rather than
  // returning not_found.
  auto none = c.stat("/zone/absent.txt");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  server.push(answer(207, multistatus({response_xml("/zone/f.txt", false,
                                                    "<D:getcontentlength>7</D:getcontentlength>"
                                                    "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT"
                                                    "</D:getlastmodified>")})));
  auto one = c.stat("/zone/f.txt");
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  // The fields are path, name, is_dir, size and modification time. The time is the getlastmodified
  // value in seconds since the epoch.
  EXPECT_EQ(**one, (RemoteEntry{"/zone/f.txt", "f.txt", false, 7u, 784111777}));

  // These are bare statuses with no body. The 404 still maps to not_found.
  server.push(ScriptedResponse::with_status(404));
  EXPECT_EQ(c.stat("/zone/gone").error(), AppError::not_found());
  server.push(ScriptedResponse::with_status(401));
  EXPECT_EQ(c.check_connection().error(), AppError::unauthorized());
  // check_connection succeeds on a 207 whose body cannot be parsed, so it does not depend on a
  // readable listing.
  server.push(answer(207, "<D:multistatus xmlns:D=\"DAV:\"><D:response>"));
  EXPECT_TRUE(c.check_connection().ok());
}

TEST(Propfind, TheDebugRecordIsCutAtACharacterBoundary) {
  ScriptedServer server;
  auto c = session(server.url());
  // "é" (2 bytes) sits on bytes 1400 and 1401 of the decoded body.
  std::string head = "<D:multistatus xmlns:D=\"DAV:\"><!--";
  // The 'x' filler pads the body so that é's two bytes sit at indices 1399 and 1400. The assertion
  // below checks the first of them.
  std::string body = head + std::string(1399 - head.size(), 'x') + "\xC3\xA9" + std::string(600, 'y') +
                     "--></D:multistatus>";
  ASSERT_EQ(static_cast<unsigned char>(body[1399]), 0xC3u);
  auto& logger = logging::logger("tolvrane_drive_lib::webdav");
  {
    // At the logger's normal level, no debug record is written for the response.
    LogCapture log;
    server.push(answer(207, body));
    ASSERT_TRUE(c.propfind("/zone", 1).ok());
    EXPECT_TRUE(log.at(spdlog::level::debug).empty());
  }
  logger.set_level(spdlog::level::debug);
  LogCapture log;
  server.push(answer(207, body));
  auto got = c.propfind("/zone", 1);
  // The level is restored before any assertion can return from the test, so debug logging does not
  // carry over to other tests.
  logger.set_level(spdlog::level::info);
  ASSERT_TRUE(got.ok());
  auto debug = log.at(spdlog::level::debug, "tolvrane_drive_lib::webdav");
  ASSERT_EQ(debug.size(), 1u);
  // The record keeps exactly 1399 bytes of the body: the cut falls before é instead of splitting
  // its two bytes.
  EXPECT_EQ(debug[0].message, "PROPFIND /zone ← " + body.substr(0, 1399));
}

}  // namespace
}  // namespace tolvrane

/*
 * Checks the WebDAV listing reader. parse_multistatus turns a multistatus body, optionally read
 * relative to the address's base path, into RemoteEntry values. finish_response turns one gathered
 * PendingEntry into an entry, and normalize_path, percent_decode and parse_content_length are the
 * helpers that paths and sizes pass through. Bodies are built with ms, apache_file or fixture
 * files and compared with entries made by entry and tagged. The last test generates random
 * listings and writes each in many namespace layouts, with decoy elements and split hrefs; every
 * way must read back as the same entries.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "paths.h"
#include "utf8.h"
#include "webdav/propfind.h"

namespace tolvrane {
namespace {

// Builds an expected entry in aggregate order: path, name, dir, size, time. Size and time default
// to unknown, and the members not listed, etag among them, are value-initialized.
RemoteEntry entry(std::string path, std::string name, bool dir = false, std::optional<std::uint64_t> size = {},
                  std::optional<std::int64_t> time = {}) {
  return RemoteEntry{std::move(path), std::move(name), dir, size, time};
}

// A failed parse records the error and the input, then returns an empty list. The caller's
// comparison then fails as well, instead of touching a failed result.
std::vector<RemoteEntry> parse_ok(std::string_view text, std::string_view base = {}) {
  auto r = parse_multistatus(text, base);
  EXPECT_TRUE(r.ok()) << r.error().debug() << "\n" << text;
  return r.ok() ? r.value() : std::vector<RemoteEntry>{};
}

// Reads the fixture's bytes in binary mode. A missing file gives an empty string, which the EXPECT
// reports by name.
std::string fixture(const std::string& name) {
  std::ifstream in(test::source_dir() / "tests/fixtures/multistatus" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Wraps the inner markup in a multistatus root that binds the D prefix to DAV:.
std::string ms(std::string_view inner) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + std::string(inner) + "</D:multistatus>";
}

TEST(PropfindBody, IsTheFixedNineLinesOrTenWithTheEntityTag) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:propfind xmlns:D=\"DAV:\">\n  <D:prop>\n"
      "    <D:displayname/>\n    <D:resourcetype/>\n    <D:getcontentlength/>\n    <D:getlastmodified/>\n";
  const std::string tail = "  </D:prop>\n</D:propfind>";
  EXPECT_EQ(kPropfindBody, head + tail);
  // The exact byte counts catch any change of white space or line endings in the request bodies.
  EXPECT_EQ(kPropfindBody.size(), 197u);
  EXPECT_EQ(kPropfindTaggedBody, head + "    <D:getetag/>\n" + tail);
  EXPECT_EQ(kPropfindTaggedBody.size(), 214u);
  // And the reader reads our own bodies without complaint.
  EXPECT_TRUE(parse_multistatus(kPropfindBody).ok());
  EXPECT_TRUE(parse_multistatus(kPropfindTaggedBody).ok());
}

// A real Apache mod_dav answer for a WebDAV address with a path (http://host/dav): without the
// address's path removed, every request built from these paths would repeat "/dav".
TEST(Multistatus, ApacheAnswerUnderAnAddressWithAPath) {
  const std::string text = fixture("apache_zone_under_dav.xml");
  const std::int64_t t = 1797399549;  // Wed, 16 Dec 2026 05:39:09 GMT
  // With the base path "/dav" removed, the folder entry carries no size. The file's path keeps
  // '#', '&' and '%' as literal characters after decoding.
  EXPECT_EQ(parse_ok(text, "/dav"), (std::vector<RemoteEntry>{
                                        entry("/zone", "zone", true, {}, t),
                                        entry("/zone/rapport #1 & 50%.pdf", "rapport #1 & 50%.pdf", false, 1234, t),
                                        entry("/zone/Espace commun", "Espace commun", true, {}, t),
                                    }));
  // Without a base path, the server's whole path.
  const auto whole = parse_ok(text);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].path, "/dav/zone");
  EXPECT_EQ(whole[1].path, "/dav/zone/rapport #1 & 50%.pdf");
}

TEST(Multistatus, ApacheLowerCaseEscapesOfAccentedNames) {
  // Lower-case escapes such as "%c3%a9" decode to the same UTF-8 as upper-case ones.
  const auto entries = parse_ok(fixture("apache_accented_under_dav.xml"), "/dav");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/zone/Espace commun");
  EXPECT_EQ(entries[1].path, "/zone/Espace commun/résumé été.txt");
  EXPECT_EQ(entries[1].name, "résumé été.txt");
  EXPECT_EQ(entries[1].size, 6u);
}

// One reading case: a description for the trace, the body, and the entries expected in document
// order.
struct ReadCase {
  const char* what;
  std::string text;
  std::vector<RemoteEntry> expected;
};

TEST(Multistatus, EventRules) {
  // Each row isolates one reading rule. Rows are read with no base path, so every path is the href
  // decoded and normalized. A body that is no multistatus at all, such as empty input, an HTML
  // page or plain text, reads as zero entries rather than an error.
  const ReadCase cases[] = {
      {"no prefix at all", "<multistatus><response><href>/a</href></response></multistatus>", {entry("/a", "a")}},
      {"local name is after the first colon",
       ms("<D:response><x:y:href>/no</x:y:href><zz:href>/yes</zz:href></D:response>"), {entry("/yes", "yes")}},
      {"names are case-sensitive", ms("<D:response><D:Href>/a</D:Href></D:response>"), {}},
      {"text trimmed of blanks, tabs, CR and LF",
       ms("<D:response><D:href>\r\n\t /a b \t\r\n</D:href></D:response>"), {entry("/a b", "a b")}},
      {"a comment splits the text; the last part wins",
       ms("<D:response><D:href>/x</D:href><D:displayname>Rap<!-- c -->port</D:displayname></D:response>"),
       {entry("/x", "port")}},
      {"a CDATA section splits the text and is itself ignored",
       ms("<D:response><D:href>/x</D:href><D:displayname>A<![CDATA[B]]>C</D:displayname></D:response>"),
       {entry("/x", "C")}},
      {"displayname only in CDATA leaves the segment",
       ms("<D:response><D:href>/x/seg</D:href><D:displayname><![CDATA[Nom]]></D:displayname></D:response>"),
       {entry("/x/seg", "seg")}},
      {"displayname as an empty-element tag",
       ms("<D:response><D:href>/x/seg</D:href><D:displayname/></D:response>"), {entry("/x/seg", "seg")}},
      {"displayname of white space only",
       ms("<D:response><D:href>/x/seg</D:href><D:displayname> \n\t</D:displayname></D:response>"),
       {entry("/x/seg", "seg")}},
      {"displayname empty", ms("<D:response><D:href>/x/seg</D:href><D:displayname></D:displayname></D:response>"),
       {entry("/x/seg", "seg")}},
      {"the five entities and character references",
       ms("<D:response><D:href>/x</D:href><D:displayname>a &lt;&gt;&amp;&apos;&quot; &#233;&#xE9;&#x1f600;"
          "</D:displayname></D:response>"),
       {entry("/x", "a <>&'\" éé\U0001F600")}},
      {"trimming happens before unescaping",
       ms("<D:response><D:href>/x</D:href><D:displayname> &#32;n&#x20; </D:displayname></D:response>"),
       {entry("/x", " n ")}},
      {"collection as a start and an end tag",
       ms("<D:response><D:href>/d/</D:href><D:resourcetype><D:collection></D:collection></D:resourcetype>"
          "</D:response>"),
       {entry("/d", "d", true)}},
      {"collection outside resourcetype",
       ms("<D:response><D:href>/f</D:href><D:collection/><D:resourcetype/></D:response>"), {entry("/f", "f")}},
      {"an empty resourcetype sets no flag for a later collection",
       ms("<D:response><D:href>/f</D:href><D:resourcetype/><D:prop><D:collection/></D:prop></D:response>"),
       {entry("/f", "f")}},
      {"a collection never has a size",
       ms("<D:response><D:href>/d</D:href><D:getcontentlength>4096</D:getcontentlength>"
          "<D:resourcetype><D:collection/></D:resourcetype></D:response>"),
       {entry("/d", "d", true)}},
      {"an href holding a child element takes the child's text",
       ms("<D:response><D:href><x:inner>/in</x:inner>/after</D:href></D:response>"), {entry("/in", "in")}},
      {"texts of status, sync token, error and an href outside responses are ignored",
       ms("<D:href>/outside</D:href><D:sync-token>tok</D:sync-token>"
          "<D:response><D:href>/a</D:href><D:propstat><D:prop><D:getcontentlength>7</D:getcontentlength></D:prop>"
          "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
          "<D:error><D:responsedescription>nope</D:responsedescription></D:error></D:response>"),
       {entry("/a", "a", false, 7)}},
      {"ignored text is not unescaped", ms("<D:response><D:href>/a</D:href><D:status>&bogus; &</D:status></D:response>"),
       {entry("/a", "a")}},
      {"a response without href is skipped",
       ms("<D:response><D:displayname>x</D:displayname></D:response><D:response><D:href>/b</D:href></D:response>"),
       {entry("/b", "b")}},
      {"a new response discards an unfinished one",
       ms("<D:response><D:href>/lost</D:href><D:response><D:href>/kept</D:href></D:response></D:response>"),
       {entry("/kept", "kept")}},
      {"the same href twice gives two entries",
       ms("<D:response><D:href>/a</D:href></D:response><D:response><D:href>/a/</D:href></D:response>"),
       {entry("/a", "a"), entry("/a", "a")}},
      {"several text events: the last wins",
       ms("<D:response><D:href>/a</D:href><D:getcontentlength>1<x/>2</D:getcontentlength></D:response>"),
       {entry("/a", "a", false, 2)}},
      {"an unreadable later value replaces a good one",
       ms("<D:response><D:href>/a</D:href><D:getcontentlength>5<!--x-->five</D:getcontentlength></D:response>"),
       {entry("/a", "a")}},
      {"size and date through the reader",
       ms("<D:response><D:href>/f.txt</D:href><D:getcontentlength>\xC2\xA0+42\xE3\x80\x80</D:getcontentlength>"
          "<D:getlastmodified>\xE2\x80\x83Sun, 06 Nov 1994 08:49:37 GMT\n</D:getlastmodified></D:response>"),
       {entry("/f.txt", "f.txt", false, 42, 784111777)}},
      {"a date with a non-ASCII character",
       ms("<D:response><D:href>/f</D:href><D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT\xC3\xA9"
          "</D:getlastmodified></D:response>"),
       {entry("/f", "f")}},
      {"a date between white space that XML does not trim",
       ms("<D:response><D:href>/f</D:href><D:getlastmodified>\v\fSun, 06 Nov 1994 08:49:37 GMT\f"
          "</D:getlastmodified></D:response>"),
       {entry("/f", "f", false, {}, 784111777)}},
      {"names as long as the known ones, spelt otherwise",
       ms("<D:response><D:herf>/no</D:herf><D:href>/yes</D:href><D:displaynamf>x</D:displaynamf>"
          "<D:getcontentlengtx>5</D:getcontentlengtx><D:resourcetypf><D:collection/></D:resourcetypf>"
          "</D:response><D:responsf><D:href>/lost</D:href></D:responsf>"),
       {entry("/yes", "yes")}},
      {"a quote of one kind inside a value of the other",
       ms("<D:response a='\"' b=\"'/>\"><D:href c='\">'>/a</D:href></D:response>"), {entry("/a", "a")}},
      {"attributes with quoted > and /",
       ms("<D:response a=\"x>y\" b='/'><D:href c=\"/>\" d = '<'>/a</D:href ></D:response\n>"), {entry("/a", "a")}},
      {"prologue: BOM, declaration, doctype with internal subset, PI, comment",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>"
       "<!DOCTYPE multistatus [<!ENTITY x \"boom\"> <!-- ] > -->]><?pi data?><!-- c -->"
       "<multistatus><response><href>/a</href></response></multistatus>",
       {entry("/a", "a")}},
      {"end of input inside open elements keeps complete responses",
       "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href></D:response><D:response><D:href>/b",
       {entry("/a", "a")}},
      {"empty body", "", {}},
      {"a well-formed HTML page",
       "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
       "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1><p>No.</p></body></html>",
       {}},
      {"plain text", "just some text", {}},
  };
  // SCOPED_TRACE names the row on any failure in parse_ok or in the comparison.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_ok(c.text), c.expected);
  }
}

// Takes the entry by value and sets its etag, so the expected value of a tagged row can be written
// in one expression.
RemoteEntry tagged(RemoteEntry e, std::optional<std::string> etag) {
  e.etag = std::move(etag);
  return e;
}

// A response of one file as Apache gives it: its properties in a 200 propstat, those it lacks in
// a 404 one.
std::string apache_file(std::string_view found, std::string_view missing = {}) {
  // lp1 is bound to DAV: on the response, so lp1 elements count as DAV: properties. Every row
  // built here therefore expects size 5, from the 200 propstat.
  std::string text = "<D:response xmlns:lp1=\"DAV:\"><D:href>/f</D:href><D:propstat><D:prop>"
                     "<lp1:getcontentlength>5</lp1:getcontentlength>" +
                     std::string(found) + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  // A 404 propstat is added only when missing properties are given.
  if (!missing.empty()) {
    text += "<D:propstat><D:prop>" + std::string(missing) +
            "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  return ms(text + "</D:response>");
}

// A file's tag is kept only from a propstat whose status is 200, or from one with no status or no
// propstat at all. The tag is the element's whole text: comments are skipped, CDATA is kept and
// entities are unescaped. It is dropped if it is empty or blank, longer than 256 bytes, or holds
// control or non-ASCII bytes, and folders never keep one.
TEST(Multistatus, ETagOfAFile) {
  // 256 bytes is the longest tag kept. The 257-byte rows go one past it, including one built from
  // 200 and 57 bytes split by a comment.
  const std::string longest(256, 'e');
  const ReadCase cases[] = {
      {"a strong tag, verbatim", apache_file("<lp1:getetag>\"5-662cf92efbcad\"</lp1:getetag>"),
       {tagged(entry("/f", "f", false, 5), "\"5-662cf92efbcad\"")}},
      {"a weak tag, verbatim", apache_file("<lp1:getetag>W/\"5-662cf92efbcad\"</lp1:getetag>"),
       {tagged(entry("/f", "f", false, 5), "W/\"5-662cf92efbcad\"")}},
      {"no getetag", apache_file(""), {entry("/f", "f", false, 5)}},
      {"getetag in a 404 propstat, empty", apache_file("", "<D:getetag/>"), {entry("/f", "f", false, 5)}},
      {"getetag in a 404 propstat, with a text", apache_file("", "<D:getetag>\"stale\"</D:getetag>"),
       {entry("/f", "f", false, 5)}},
      {"the 200 propstat's tag kept past a 404 one's",
       apache_file("<lp1:getetag>\"good\"</lp1:getetag>", "<D:getetag>\"bad\"</D:getetag>"),
       {tagged(entry("/f", "f", false, 5), "\"good\"")}},
      {"a propstat of another failure",
       ms("<D:response><D:href>/f</D:href><D:propstat><D:prop><D:getetag>\"x\"</D:getetag></D:prop>"
          "<D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat></D:response>"),
       {entry("/f", "f")}},
      {"a propstat whose status is unreadable",
       ms("<D:response><D:href>/f</D:href><D:propstat><D:prop><D:getetag>\"x\"</D:getetag></D:prop>"
          "<D:status>OK</D:status></D:propstat></D:response>"),
       {entry("/f", "f")}},
      {"a propstat without status",
       ms("<D:response><D:href>/f</D:href><D:propstat><D:prop><D:getetag>\"x\"</D:getetag></D:prop>"
          "</D:propstat></D:response>"),
       {tagged(entry("/f", "f"), "\"x\"")}},
      {"no propstat at all", ms("<D:response><D:href>/f</D:href><D:getetag>\"x\"</D:getetag></D:response>"),
       {tagged(entry("/f", "f"), "\"x\"")}},
      {"empty", apache_file("<lp1:getetag></lp1:getetag>"), {entry("/f", "f", false, 5)}},
      {"white space only", apache_file("<lp1:getetag> \n </lp1:getetag>"), {entry("/f", "f", false, 5)}},
      {"entities unescaped", apache_file("<lp1:getetag>&quot;a&amp;b&quot;</lp1:getetag>"),
       {tagged(entry("/f", "f", false, 5), "\"a&b\"")}},
      {"256 bytes kept", apache_file("<lp1:getetag>" + longest + "</lp1:getetag>"),
       {tagged(entry("/f", "f", false, 5), longest)}},
      {"257 bytes dropped", apache_file("<lp1:getetag>" + longest + "e</lp1:getetag>"), {entry("/f", "f", false, 5)}},
      {"a line break inside, which no request header may carry",
       apache_file("<lp1:getetag>\"a&#13;&#10;X-Evil: 1\"</lp1:getetag>"), {entry("/f", "f", false, 5)}},
      {"a control character inside", apache_file("<lp1:getetag>\"a&#9;b\"</lp1:getetag>"),
       {entry("/f", "f", false, 5)}},
      {"a character beyond ASCII", apache_file("<lp1:getetag>\"\xC3\xA9t\xC3\xA9\"</lp1:getetag>"),
       {entry("/f", "f", false, 5)}},
      // The tag is the element's whole text, as XML reads it: comments skipped, CDATA kept.
      {"only in a CDATA section", apache_file("<lp1:getetag><![CDATA[\"x\"]]></lp1:getetag>"),
       {tagged(entry("/f", "f", false, 5), "\"x\"")}},
      {"split by a comment", apache_file("<lp1:getetag>\"ab<!-- -->cd\"</lp1:getetag>"),
       {tagged(entry("/f", "f", false, 5), "\"abcd\"")}},
      {"split by several comments and a CDATA section",
       apache_file("<lp1:getetag>W/<!--a-->\"5-<![CDATA[66<b>]]><!--b-->&amp;\"</lp1:getetag>"),
       {tagged(entry("/f", "f", false, 5), "W/\"5-66<b>&\"")}},
      {"a 404 propstat's split tag still not kept",
       apache_file("<lp1:getetag>\"go<!-- -->od\"</lp1:getetag>", "<D:getetag>\"b<!-- -->ad\"</D:getetag>"),
       {tagged(entry("/f", "f", false, 5), "\"good\"")}},
      {"a line break split across pieces", apache_file("<lp1:getetag>\"a&#13;<!-- -->&#10;X: 1\"</lp1:getetag>"),
       {entry("/f", "f", false, 5)}},
      {"a line break in a CDATA piece", apache_file("<lp1:getetag>\"a<![CDATA[b\r\nX: 1]]>\"</lp1:getetag>"),
       {entry("/f", "f", false, 5)}},
      {"pieces longer than 256 bytes together",
       apache_file("<lp1:getetag>" + longest.substr(0, 200) + "<!-- -->" + longest.substr(0, 57) + "</lp1:getetag>"),
       {entry("/f", "f", false, 5)}},
      {"getetag of another namespace", apache_file("<z:getetag xmlns:z=\"urn:z\">\"x\"</z:getetag>"),
       {entry("/f", "f", false, 5)}},
      {"a folder's tag is not kept",
       ms("<D:response><D:href>/d/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
          "<D:getetag>\"d\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"),
       {entry("/d", "d", true)}},
      {"each response its own tag",
       ms("<D:response><D:href>/a</D:href><D:getetag>\"a\"</D:getetag></D:response>"
          "<D:response><D:href>/b</D:href></D:response>"),
       {tagged(entry("/a", "a"), "\"a\""), entry("/b", "b")}},
  };
  // Same row loop as EventRules, with no base path.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_ok(c.text), c.expected);
  }
}

// Every row is malformed input. Each must fail with ErrorKind::Protocol, a non-empty message and
// no line break in it. Entities declared in a doctype are not expanded, so "&e;" is unknown.
TEST(Multistatus, MalformedInputIsAProtocolError) {
  const std::pair<const char*, std::string> cases[] = {
      {"ends inside an end tag", "<m><response><href>/a</href></response></m"},
      {"ends inside a start tag", "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href></D:response><D:resp"},
      {"ends inside an attribute value", "<multistatus a=\"x>"},
      {"ends right after <", "<multistatus><"},
      {"mismatched end tag", ms("<D:response><D:href>/a</D:response></D:href>")},
      {"end tag with another prefix", ms("<D:response><D:href>/a</d:href></D:response>")},
      {"end tag without an open element", "<a></a></a>"},
      {"end tag first", "</multistatus>"},
      {"unknown entity", ms("<D:response><D:href>/a&nbsp;b</D:href></D:response>")},
      {"& without ;", ms("<D:response><D:href>/a &amp b</D:href></D:response>")},
      {"& at the end of the text", ms("<D:response><D:href>/a&</D:href></D:response>")},
      {"signed decimal reference", ms("<D:response><D:href>&#-65;</D:href></D:response>")},
      {"plus-signed reference", ms("<D:response><D:href>&#+65;</D:href></D:response>")},
      {"reference to code 0", ms("<D:response><D:href>&#0;</D:href></D:response>")},
      {"reference to a surrogate", ms("<D:response><D:href>&#xD800;</D:href></D:response>")},
      {"reference beyond U+10FFFF", ms("<D:response><D:href>&#x110000;</D:href></D:response>")},
      {"huge reference", ms("<D:response><D:href>&#99999999999999999999;</D:href></D:response>")},
      {"empty reference", ms("<D:response><D:href>&#;</D:href></D:response>")},
      {"empty hexadecimal reference", ms("<D:response><D:href>&#x;</D:href></D:response>")},
      {"upper-case X reference", ms("<D:response><D:href>&#X41;</D:href></D:response>")},
      {"entity declared in the doctype is not expanded",
       "<!DOCTYPE m [<!ENTITY e \"/x\">]><m><response><href>&e;</href></response></m>"},
      {"unterminated comment", ms("<!-- never closed")},
      {"unterminated CDATA", "<m><![CDATA[ never closed</m>"},
      {"unterminated processing instruction", "<?xml version=\"1.0\""},
      {"unterminated doctype", "<!DOCTYPE m [ <!ENTITY e \"x\"> "},
      {"unknown declaration", "<m><!ELEMENT m ANY></m>"},
      {"tag without a name", "<m>< a></m>"},
      {"slash inside a tag", "<m><a/b></m>"},
      {"< inside a tag", "<m><a <b></b></m>"},
  };
  // ASSERT_FALSE ends the test on the first row that parses, so the error accessors below are only
  // reached on failures.
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const auto r = parse_multistatus(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos);
  }
}

// The first response is complete, but the unknown entity in the second one makes the whole result
// an error with no entries.
TEST(Multistatus, AnErrorDropsTheEntriesReadBeforeIt) {
  const auto r = parse_multistatus(ms("<D:response><D:href>/a</D:href></D:response><D:response><D:href>/b&x;</D:href>"
                                      "</D:response>"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  // The message quotes the offending entity.
  EXPECT_NE(r.error().text().find("&x;"), std::string::npos) << r.error().text();
}

TEST(Multistatus, ErrorTextStaysOnOneLine) {
  // The line break sits inside the broken end tag, and it must not reach the message.
  const auto r = parse_multistatus("<m></m\nx>");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find('\n'), std::string::npos) << r.error().text();
}

// End of input inside open elements is not an error, so 200000 unclosed elements are accepted.
// Runs of 100000 '<' or '&' are rejected; all three must finish without a crash.
TEST(Multistatus, DeepNestingAndLongRunsDoNotCrash) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  EXPECT_TRUE(parse_multistatus(deep).ok());
  std::string lt(100000, '<');
  EXPECT_FALSE(parse_multistatus(lt).ok());
  std::string amps = ms("<D:response><D:href>" + std::string(100000, '&') + "</D:href></D:response>");
  EXPECT_FALSE(parse_multistatus(amps).ok());
}

// The list is sized from its first responses: short ones followed by a long run of anything
// else must not make it ask for more memory than the answer itself holds.
TEST(Multistatus, RoomForTheEntriesNeverExceedsTheAnswer) {
  // After 20 short responses a comment of 4 << 20 blanks, which is 4 MiB, is inserted, and then 20
  // more responses follow.
  std::string inner;
  for (int i = 0; i < 40; ++i) {
    if (i == 20) inner += "<!--" + std::string(4 << 20, ' ') + "-->";
    inner += "<D:response><D:href>/" + std::to_string(i) + "</D:href></D:response>";
  }
  const std::string text = ms(inner);
  const auto r = parse_multistatus(text);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->size(), 40u);
  // The capacity of the list times the size of an entry must stay within the byte count of the
  // input.
  EXPECT_LE(r->capacity() * sizeof(RemoteEntry), text.size());
}

// One href, with the path and name finish_response must derive from it.
struct HrefCase {
  const char* href;
  const char* path;
  const char* name;
};

// The scheme and host are stripped, percent escapes are decoded (%2F into a real slash) and
// trailing slashes are removed; the name is the last segment. Escapes that are not '%' plus two
// hex digits stay literal. For example "/%%41" keeps the first '%' and decodes "%41" to 'A',
// giving "/%A". Query and fragment stay in the path.
TEST(FinishResponse, PathAndNameOfAnHref) {
  const HrefCase cases[] = {
      {"http://host", "/", ""},
      {"https://host:8443", "/", ""},
      {"https://host:8443/a/b/", "/a/b", "b"},
      {"http://host/", "/", ""},
      {"/", "/", ""},
      {"//", "/", ""},
      {"/a/b//", "/a/b", "b"},
      {"relative/x", "relative/x", "x"},
      {"/a%2Fb", "/a/b", "b"},
      {"/a%2fb/", "/a/b", "b"},
      {"/x%FFy", "/x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},
      {"/%e9t%e9", "/\xEF\xBF\xBDt\xEF\xBF\xBD", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"/%c3%a9t%C3%A9", "/été", "été"},
      {"%", "%", "%"},
      {"/%", "/%", "%"},
      {"/50%", "/50%", "50%"},
      {"/50%zz", "/50%zz", "50%zz"},
      {"/%4", "/%4", "%4"},
      {"/%%41", "/%A", "%A"},
      {"/a?q=1#frag", "/a?q=1#frag", "a?q=1#frag"},
      {"/a%20b%23c", "/a b#c", "a b#c"},
  };
  for (const HrefCase& c : cases) {
    SCOPED_TRACE(c.href);
    // A PendingEntry with only an href: no displayname, type, size or time.
    PendingEntry p;
    p.href = c.href;
    const auto e = finish_response(p);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->name, c.name);
    // Told apart from a U+FFFD that the drive itself wrote: the bytes were not UTF-8.
    EXPECT_EQ(e->path_replaced, std::string_view(c.href).find("%FF") != std::string_view::npos ||
                                    std::string_view(c.href).find("%e9") != std::string_view::npos);
  }
  // A response with no href yields no entry.
  EXPECT_FALSE(finish_response(PendingEntry{}).has_value());
  PendingEntry written;
  // These escapes decode to valid UTF-8 for U+FFFD, so the path holds that character while
  // path_replaced stays false.
  written.href = "/vrai%20%EF%BF%BD.txt";
  const auto genuine = finish_response(written);
  ASSERT_TRUE(genuine.has_value());
  EXPECT_EQ(genuine->path, "/vrai \xEF\xBF\xBD.txt");
  EXPECT_FALSE(genuine->path_replaced);
}

// A non-empty displayname replaces the last segment as the name; an empty one falls back to the
// segment.
TEST(FinishResponse, DisplaynameWinsWhenNotEmpty) {
  PendingEntry p;
  p.href = "/a/b";
  p.displayname = "Beau nom";
  EXPECT_EQ(finish_response(p)->name, "Beau nom");
  p.displayname = "";
  EXPECT_EQ(finish_response(p)->name, "b");
}

// One href read under a base path, with the path and name expected.
struct BaseCase {
  const char* base;
  const char* href;
  const char* path;
  const char* name;
};

// The base is removed only as whole leading segments, compared after decoding, so "/davx/y" and
// "/dav/z" under "/a/dav" stay whole. A trailing slash on the base is ignored, and an empty or "/"
// base removes nothing. An href equal to the base becomes "/" with an empty name.
TEST(FinishResponse, HrefsReadRelativeToTheAddressPath) {
  const BaseCase cases[] = {
      {"/dav", "/dav", "/", ""},
      {"/dav", "/dav/", "/", ""},
      {"/dav", "https://h/dav/", "/", ""},
      {"/dav", "/dav/zone/", "/zone", "zone"},
      {"/dav", "https://h:1/dav/zone/f%20x", "/zone/f x", "f x"},
      {"/dav", "/davx/y", "/davx/y", "y"},
      {"/dav", "/other/y", "/other/y", "y"},
      {"/dav", "/", "/", ""},
      {"/dav/", "/dav/zone", "/zone", "zone"},
      {"/a/dav", "/a/dav/z", "/z", "z"},
      {"/a/dav", "/dav/z", "/dav/z", "z"},
      {"/mon dav", "/mon%20dav/z", "/z", "z"},
      {"/dav", "/dav%2Fz", "/z", "z"},
      {"/dav", "%", "%", "%"},
      {"", "/dav/z", "/dav/z", "z"},
      {"/", "/dav/z", "/dav/z", "z"},
  };
  for (const BaseCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.href);
    PendingEntry p;
    p.href = c.href;
    const auto e = finish_response(p, c.base);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->name, c.name);
  }
}

// An empty path becomes "/", any run of trailing slashes is dropped, and a relative path stays
// relative.
TEST(Paths, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"/", "/"}, {"///", "/"}, {"/a", "/a"}, {"/a/", "/a"}, {"/a//", "/a"}, {"/a/b/", "/a/b"}, {"a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

// Escapes are decoded in either case and malformed ones are left literal, with '+' kept as '+'.
// The result is made valid UTF-8 with U+FFFD for invalid bytes; three for an encoded surrogate.
TEST(Paths, PercentDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41%4a%4A", "AJJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"100%25", "100%"},
      {"%C3%A9", "é"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%FF%FE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%E2%82%AC%E2%82", "€\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a+b", "a+b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), std::string(out)) << in;
  // NUL cannot sit in the table's C strings, so "%00" is checked on its own against a one-byte
  // string.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  // Invalid UTF-8 that did not come from an escape is replaced too.
  EXPECT_EQ(percent_decode("a\xC3"), "a\xEF\xBF\xBD");
}

// Only ASCII decimal digits are accepted, with an optional single '+' and leading zeros, up to
// UINT64_MAX. Surrounding Unicode white space of one to three bytes may appear. A '-' sign,
// overflow, inner blanks, hex, full-width digits, trailing text, controls and malformed bytes give
// nullopt.
TEST(Sizes, ContentLength) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"  42\t", 42},
      {"\xC2\xA0" "42\xE2\x80\xA8", 42},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"4 2", std::nullopt},
      {"0x10", std::nullopt},
      {"42abc", std::nullopt},
      {"\xEF\xBC\x94", std::nullopt},  // a full-width digit
      {"\v42\f", 42},                     // white space that XML does not trim
      {"\xC2\x85" "42\xC2\x85", 42},       // NEL, white space in two bytes
      {"\x1F" "42", std::nullopt},          // a control character that is no white space
      {"42\xC2", std::nullopt},             // a malformed last byte is no white space
      {"\xA0" "42", std::nullopt},          // nor a lone continuation byte
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_content_length(in), out) << in;
}

// Texts with every kind of end: white space of one or several bytes, malformed bytes, plain
// characters. Trimmed or not beforehand by the general trimming, a text reads alike.
TEST(Sizes, ContentLengthReadsAlikeTrimmedOrNot) {
  // Pieces mix white space of one to three bytes, a control that is no white space, malformed and
  // lone continuation bytes, signs, digits and a letter.
  const char* const pieces[] = {" ", "\t", "\v", "\f", "\r", "\n", "\x1C", "\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8",
                                "\xE3\x80\x80", "\xC2", "\xFF", "\x80", "+", "-", "0", "7", "42", "x"};
  // The fixed seed makes the 20000 texts the same on every run.
  std::mt19937 rng(1216);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Zero to five pieces per text, so the empty text is covered too.
    const int count = static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    // Trimming first with utf8::trim_white_space must not change the result, so the two trimming
    // rules agree at every end.
    EXPECT_EQ(parse_content_length(text), parse_content_length(std::string(utf8::trim_white_space(text))))
        << testing::PrintToString(text);
  }
}

// What a server may send for an href: its text in pieces, namespaces of its own.
TEST(Multistatus, HrefsInPiecesAndNamespaces) {
  // CDATA content is taken raw, so '&' inside it needs no escape, and comments join the text
  // around them. Only names in DAV: count; an undeclared prefix counts as DAV:. Attribute values
  // never declare anything, and xmlns="" makes unprefixed names undeclared.
  const ReadCase cases[] = {
      {"an href given as CDATA", ms("<D:response><D:href><![CDATA[/x/a&b.txt]]></D:href></D:response>"),
       {entry("/x/a&b.txt", "a&b.txt")}},
      {"an href split by a comment is its whole text",
       ms("<D:response><D:href>/x/dossier<!-- c -->/fichier.txt</D:href></D:response>"),
       {entry("/x/dossier/fichier.txt", "fichier.txt")}},
      {"text, CDATA and text make one href",
       ms("<D:response><D:href>/x/<![CDATA[un & deux]]>.txt</D:href></D:response>"),
       {entry("/x/un & deux.txt", "un & deux.txt")}},
      {"an href of another namespace is not DAV:href",
       ms("<D:response><o:href xmlns:o=\"urn:other\">/no</o:href><D:href>/yes</D:href></D:response>"),
       {entry("/yes", "yes")}},
      {"a default namespace other than DAV: is not DAV:",
       ms("<D:response><href xmlns=\"urn:other\">/no</href><D:href>/yes</D:href></D:response>"),
       {entry("/yes", "yes")}},
      {"a response of another namespace is no response",
       ms("<o:response xmlns:o=\"urn:other\"><D:href>/no</D:href></o:response>"
          "<D:response><D:href>/yes</D:href></D:response>"),
       {entry("/yes", "yes")}},
      {"DAV: as the default namespace", "<multistatus xmlns=\"DAV:\"><response><href>/a</href></response></multistatus>",
       {entry("/a", "a")}},
      {"a prefix bound to DAV: anywhere above", ms("<D:response><g0:href xmlns:g0='DAV:'>/g</g0:href></D:response>"),
       {entry("/g", "g")}},
      {"a declaration holds only inside its element",
       ms("<D:response><o:x xmlns:o=\"urn:other\"/><o:href>/undeclared</o:href></D:response>"),
       {entry("/undeclared", "undeclared")}},
      // Text inside an attribute's value declares nothing, whichever way it would have turned.
      {"a value that reads like a declaration of the DAV: prefix",
       "<D:multistatus xmlns:D=\"DAV:\"><D:response a=\" xmlns:D='urn:x'\"><D:href>/Z/x</D:href></D:response>"
       "</D:multistatus>",
       {entry("/Z/x", "x")}},
      {"a value that reads like a declaration binding another prefix to DAV:",
       ms("<D:response><D:href>/yes</D:href><x:href xmlns:x=\"urn:x\" a=\" xmlns:x='DAV:'\">/no</x:href></D:response>"),
       {entry("/yes", "yes")}},
      {"a value that reads like a default namespace",
       "<multistatus xmlns=\"DAV:\"><response t=' xmlns=\"urn:x\"'><href>/a</href></response></multistatus>",
       {entry("/a", "a")}},
      {"a declaration after a value holding one",
       ms("<D:response><D:href>/yes</D:href><x:href a=\"xmlns:x='DAV:' \" xmlns:x=\"urn:x\">/no</x:href></D:response>"),
       {entry("/yes", "yes")}},
      {"names that begin like xmlns declare nothing",
       ms("<D:response><x:href xmlnsx:x=\"urn:x\" xmlns:=\"urn:x\" o:xmlns=\"urn:x\">/x</x:href></D:response>"),
       {entry("/x", "x")}},
      // xmlns="" undeclares the default namespace: unprefixed names are then read as undeclared
      // ones, which count as DAV:.
      {"xmlns=\"\" on the root", "<multistatus xmlns=\"\"><response><href>/Z/x</href></response></multistatus>",
       {entry("/Z/x", "x")}},
      {"xmlns=\"\" below a default namespace of another kind",
       "<multistatus xmlns=\"urn:o\" xmlns:D=\"DAV:\"><D:response><href>/no</href><D:href xmlns=\"\">/yes</D:href>"
       "<href xmlns=''>/last</href></D:response></multistatus>",
       {entry("/last", "last")}},
      {"xmlns=\"\" below DAV: as the default",
       "<multistatus xmlns=\"DAV:\"><response xmlns=\"\"><href>/a</href></response></multistatus>",
       {entry("/a", "a")}},
      {"xmlns=\"\" holds only inside its element",
       "<multistatus xmlns=\"urn:o\" xmlns:D=\"DAV:\"><D:response><x xmlns=\"\"/><href>/no</href>"
       "<D:href>/yes</D:href></D:response></multistatus>",
       {entry("/yes", "yes")}},
  };
  for (const auto& c : cases) {
    // The row's description is streamed with any failure, since this loop uses no SCOPED_TRACE.
    auto got = parse_multistatus(c.text);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().debug();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

// A long name cut for an error message is cut between characters, never inside one.
TEST(Multistatus, ANameCutForAMessageStaysValidUtf8) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += "\xC3\xA9";  // é, two bytes each: 60 bytes end between two
  name = "x" + name;                                 // ... and now inside one
  // An unknown entity named by the long text forces an error whose message quotes a cut of that
  // name.
  const auto got = parse_multistatus(ms("<D:response><D:href>&" + name + ";</D:href></D:response>"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(utf8::valid(got.error().text())) << got.error().text();
  // A start tag with the same long name, closed by "</y>", gives a mismatch error that quotes it
  // too.
  const auto tag = parse_multistatus("<" + name + "></y>");
  ASSERT_FALSE(tag.ok());
  EXPECT_TRUE(utf8::valid(tag.error().text())) << tag.error().text();
}

// One generated listing written in the many ways servers write it, namespaces and pieces of
// text included: every way reads as the same entries.
struct Item {
  // One generated entry. A nullopt displayname means the property is written empty in a 404
  // propstat; size is not written for folders.
  std::string name;
  bool dir = false;
  std::optional<std::string> displayname;
  std::uint64_t size = 0;
  std::int64_t time = 0;
};

// Formats seconds as an IMF-fixdate in UTC through POSIX gmtime_r; tm_year counts from 1900, hence
// the addition.
std::string http_date(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Escapes only '&', '<' and '>', which is enough for element text; quotes stay as they are because
// no attribute value is written here.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One way of writing the same listing. The trailing flags default to false, so rows may omit them.
struct Way {
  const char* what;
  const char* root;      // the multistatus start tag, with its declarations
  const char* root_end;
  const char* response;  // a response start tag
  const char* dav;       // the prefix written for the DAV: elements
  const char* prop;      // the prefix written for the four properties
  const char* decoy;     // a prefix of another namespace, or nullptr: elements of the same local names
  bool pieces = false;   // hrefs as text, comments and CDATA sections
  bool absolute = false; // hrefs with a scheme and a host
  bool decoy_attributes = false;  // attributes whose values read like declarations turning the names
};

// An attribute (or none) whose value reads like a declaration of `prefix` ("x:" or "" for the
// default namespace) to `uri`: text inside a value, which declares nothing.
std::string decoy_attribute(std::string_view prefix, std::string_view uri, std::mt19937& rng) {
  // "x:" gives the attribute name "xmlns:x" once the colon is cut off; the empty prefix gives
  // "xmlns".
  const std::string name = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix.substr(0, prefix.size() - 1));
  const std::string u(uri);
  // Five choices, one of which adds nothing, so some tags carry no decoy. Choice 3 writes its
  // quotes as &quot;, so the value reads like a declaration only after unescaping.
  switch (rng() % 5) {
    case 0:
      return " a=\" " + name + "='" + u + "'\"";
    case 1:
      return " a=' " + name + "=\"" + u + "\"'";
    case 2:
      return " xml:lang=\"fr\" b=\"x " + name + "='" + u + "' y\"";
    case 3:
      return "\n c=\"&quot; " + name + "=&quot;" + u + "&quot;\"";
    default:
      return "";
  }
}

// An href of the listing: percent escapes in either case; "&" as it is (XML escapes it).
std::string href_of(const Item* item, std::mt19937& rng, bool absolute) {
  // The folder's href ends in a slash, and so does every subfolder's, as servers send them.
  std::string out = absolute ? "http://127.0.0.1:8080/dav/zone/" : "/dav/zone/";
  if (item == nullptr) return out;
  for (const char c : item->name) {
    const auto b = static_cast<unsigned char>(c);
    // The check below 0x80 keeps the locale from letting a UTF-8 byte through unescaped.
    if (std::isalnum(b) != 0 && b < 0x80) {
      out.push_back(c);
    } else if (c == '&' || c == '.') {
      out.push_back(c);
    } else {
      char buf[4];
      // Each escape picks its hex case at random. buf holds "%xx" and the terminating NUL.
      std::snprintf(buf, sizeof buf, rng() % 2 == 0 ? "%%%02x" : "%%%02X", b);
      out += buf;
    }
  }
  if (item->dir) out.push_back('/');
  return out;
}

// rng is taken by value, so writing a listing does not advance the caller's generator, and every
// way of a round starts from the same state.
std::string write_listing(const Way& way, const Item& folder, const std::vector<Item>& items, std::mt19937 rng) {
  const std::string p = way.prop;
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += way.root;
  out += "\n";
  // The name of a start tag with, for some ways, a decoy attribute: DAV: elements get values that
  // read like a declaration of another namespace, elements of another namespace values that read
  // like DAV:.
  const auto tag = [&](std::string_view prefix, std::string_view name) {
    std::string t = "<" + std::string(prefix) + std::string(name);
    if (way.decoy_attributes) {
      // A tag is a decoy when its prefix equals the decoy prefix. That can be the empty one, when
      // the default namespace is not DAV:.
      const bool other = way.decoy != nullptr && prefix == way.decoy;
      t += decoy_attribute(prefix, other ? "DAV:" : "urn:leurre", rng);
    }
    return t;
  };
  const std::string d = way.dav;
  // Writes one response for the item, or for the folder itself when item is null.
  const auto response = [&](const Item* item) {
    const Item& it = item == nullptr ? folder : *item;
    // About one time in three, a response of the decoy namespace is written first. It holds a
    // DAV:href, yet it must give no entry.
    if (way.decoy != nullptr && rng() % 3 == 0) {
      const std::string o = way.decoy;
      out += tag(o, "response") + ">" + tag(d, "href") + ">/dav/zone/leurre</" + d + "href></" + o + "response>\n";
    }
    std::string start = way.response;
    // Dropping the final '>' lets a decoy attribute be appended to the given start tag.
    start.pop_back();  // its ">"
    if (way.decoy_attributes) start += decoy_attribute(d, "urn:leurre", rng);
    out += start + ">\n";
    // A decoy href ahead of the real one must not become the path.
    if (way.decoy != nullptr) {
      const std::string o = way.decoy;
      out += tag(o, "href") + ">/dav/zone/leurre</" + o + "href>\n";
    }
    const std::string href = href_of(item, rng, way.absolute);
    out += tag(d, "href") + ">";
    if (way.pieces) {
      // Three pieces: text, a CDATA section (not unescaped), text, with comments between.
      const std::size_t a = rng() % (href.size() + 1);
      const std::size_t b = a + rng() % (href.size() - a + 1);
      out += escaped(href.substr(0, a)) + "<!-- c -->";
      if (b > a) out += "<![CDATA[" + href.substr(a, b - a) + "]]>";
      out += "<!---->" + escaped(href.substr(b));
    } else {
      out += escaped(href);
    }
    out += "</" + d + "href>\n" + tag(d, "propstat") + ">\n" + tag(d, "prop") + ">\n";
    // Decoy properties come before the real ones. Their collection is a DAV:collection inside a
    // foreign resourcetype, which must not make a file a folder. Their size, name and date must
    // not replace the real values or stand in for an absent displayname.
    if (way.decoy != nullptr) {
      const std::string o = way.decoy;
      out += tag(o, "resourcetype") + ">" + tag(o, "collection") + "/>" + tag(d, "collection") + "/></" + o +
             "resourcetype>\n";
      out += tag(o, "getcontentlength") + ">1</" + o + "getcontentlength>\n";
      out += tag(o, "displayname") + ">leurre</" + o + "displayname>\n";
      out += tag(o, "getlastmodified") + ">Sun, 06 Nov 1994 08:49:37 GMT</" + o + "getlastmodified>\n";
    }
    // Folders get DAV:collection inside resourcetype and no size; files get an empty resourcetype
    // and their size.
    if (it.dir) {
      out += tag(p, "resourcetype") + ">" + tag(d, "collection") + "/></" + p + "resourcetype>\n";
    } else {
      out += tag(p, "resourcetype") + "/>\n";
      out += tag(p, "getcontentlength") + ">" + std::to_string(it.size) + "</" + p + "getcontentlength>\n";
    }
    if (it.displayname) {
      out += tag(p, "displayname") + ">" + escaped(*it.displayname) + "</" + p + "displayname>\n";
    }
    out += tag(p, "getlastmodified") + ">" + http_date(it.time) + "</" + p + "getlastmodified>\n";
    out += "</" + d + "prop>\n<" + d + "status>HTTP/1.1 200 OK</" + d + "status>\n</" + d + "propstat>\n";
    // An item without a displayname lists the property, empty, in a 404 propstat, which must leave
    // the last segment as its name.
    if (!it.displayname) {
      out += "<" + d + "propstat>\n<" + d + "prop>\n<" + p + "displayname/>\n</" + d + "prop>\n";
      out += "<" + d + "status>HTTP/1.1 404 Not Found</" + d + "status>\n</" + d + "propstat>\n";
    }
    out += "</" + d + "response>\n";
  };
  // The folder comes first and the items follow, the order the expected list is built in.
  response(nullptr);
  for (const Item& item : items) response(&item);
  out += way.root_end;
  return out;
}

TEST(Multistatus, OneListingReadsAlikeWrittenEveryWay) {
  // Layouts include prefixes on the root or on each response, DAV: as the default, unbound
  // prefixes and the usual prefix bound elsewhere. Others write DAV: through a character
  // reference, undeclare the default, or add decoy namespaces and attributes.
  const Way ways[] = {
      {"a prefix declared on the root", "<D:multistatus xmlns:D=\"DAV:\">", "</D:multistatus>", "<D:response>", "D:",
       "D:", nullptr},
      {"DAV: as the default namespace", "<multistatus xmlns=\"DAV:\">", "</multistatus>", "<response>", "", "",
       nullptr},
      {"Apache's declarations on every response",
       "<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"DAV:\">", "</D:multistatus>",
       "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\" xmlns:g0=\"DAV:\">", "D:", "lp1:",
       nullptr},
      {"Apache's declarations, its own namespace's elements beside",
       "<D:multistatus xmlns:D=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">", "</D:multistatus>",
       "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">", "D:", "lp1:", "lp2:"},
      {"no declaration at all", "<d:multistatus>", "</d:multistatus>", "<d:response>", "d:", "d:", nullptr},
      {"the usual prefix bound to another namespace",
       "<a:multistatus xmlns:D=\"urn:autre\" xmlns:a=\"DAV:\">", "</a:multistatus>", "<a:response>", "a:", "a:", "D:"},
      {"a default namespace other than DAV:", "<x:multistatus xmlns=\"urn:autre\" xmlns:x=\"DAV:\">",
       "</x:multistatus>", "<x:response>", "x:", "x:", ""},
      {"declarations on each response, single quotes, blanks around =",
       "<R:multistatus xmlns:R = 'urn:autre'>", "</R:multistatus>", "<p:response xmlns:p = 'DAV:'  xmlns:q='DAV:'>",
       "p:", "q:", "R:"},
      {"DAV: written with a character reference", "<D:multistatus xmlns:D=\"DAV&#58;\">", "</D:multistatus>",
       "<D:response>", "D:", "D:", nullptr},
      {"hrefs in pieces, with scheme and host", "<D:multistatus xmlns:D=\"DAV:\">", "</D:multistatus>",
       "<D:response>", "D:", "D:", nullptr, true, true},
      {"hrefs in pieces among other namespaces", "<multistatus xmlns=\"DAV:\" xmlns:o='urn:o'>", "</multistatus>",
       "<response>", "", "", "o:", true, false},
      {"the default namespace undeclared on every response",
       "<x:multistatus xmlns=\"urn:autre\" xmlns:x=\"DAV:\" xmlns:o='urn:o'>", "</x:multistatus>",
       "<response xmlns=\"\">", "", "", "o:"},
      {"the default DAV: undeclared on every response", "<multistatus xmlns=\"DAV:\">", "</multistatus>",
       "<response xmlns=''>", "", "", nullptr},
      {"decoy attributes on every tag", "<D:multistatus xmlns:D=\"DAV:\" xmlns:o=\"urn:o\">", "</D:multistatus>",
       "<D:response>", "D:", "D:", "o:", false, false, true},
      {"decoy attributes, DAV: as the default namespace", "<multistatus xmlns=\"DAV:\" xmlns:o=\"urn:o\">",
       "</multistatus>", "<response xmlns:q='DAV:'>", "", "q:", "o:", true, false, true},
      {"decoy attributes, another namespace as the default",
       "<x:multistatus xmlns=\"urn:autre\" xmlns:x=\"DAV:\">", "</x:multistatus>", "<x:response>", "x:", "x:", "",
       false, true, true},
  };
  // Syllables bring blanks, XML specials, '%', '#', '+' and two- to four-byte UTF-8 into names.
  // Hrefs therefore need percent escapes, and displaynames need XML escapes.
  const char* const syllables[] = {"rap", "port", " ", "\xC3\xA9t\xC3\xA9", "&", "50%", "n\xC2\xB0", "<x>",
                                   "'", "\"", "a+b", "#", ".pdf", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "~"};
  // A fixed seed makes every round the same on each run.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 20; ++round) {
    const Item folder{"zone", true, std::nullopt, 0, 1797399549};
    std::vector<Item> items;
    // Under the base "/dav" the folder reads as "/zone", a directory without size.
    std::vector<RemoteEntry> expected{entry("/zone", "zone", true, {}, folder.time)};
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      Item it;
      const int parts = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < parts; ++k) it.name += syllables[rng() % std::size(syllables)];
      it.name += std::to_string(i);  // never empty, never blank
      it.dir = rng() % 4 == 0;
      // A displayname holding '&' and non-ASCII guillemets replaces the name in the expected
      // entry.
      if (rng() % 3 == 0) it.displayname = "Nom \xC2\xAB" + it.name + "\xC2\xBB & co";
      // The size is either one 32-bit draw or two joined into 64 bits, so values above 2^32
      // appear.
      it.size = rng() % 2 == 0 ? rng() : (static_cast<std::uint64_t>(rng()) << 32 | rng());
      // Times stay below 4102444800, the start of the year 2100.
      it.time = static_cast<std::int64_t>(rng() % 4102444800u);  // 1970 to 2099
      // Expected paths drop "/dav" and use the raw name; folders expect no size.
      expected.push_back(entry("/zone/" + it.name, it.displayname.value_or(it.name), it.dir,
                               it.dir ? std::nullopt : std::optional<std::uint64_t>(it.size), it.time));
      items.push_back(std::move(it));
    }
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      // Every way in a round writes the same items, and the percent-escape case choices repeat
      // because each call starts from the same generator state.
      const std::string text = write_listing(way, folder, items, rng);
      // Read with the base "/dav", every way must give exactly the expected entries; the full text
      // is printed on failure.
      EXPECT_EQ(parse_ok(text, "/dav"), expected) << text;
    }
  }
}

}  // namespace
}  // namespace tolvrane

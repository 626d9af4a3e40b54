#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "paths.h"
#include "utf8.h"
#include "webdav/propfind.h"

namespace tolvrane {
namespace {

RemoteEntry entry(std::string path, std::string name, bool dir = false, std::optional<std::uint64_t> size = {},
                  std::optional<std::int64_t> time = {}) {
  return RemoteEntry{std::move(path), std::move(name), dir, size, time};
}

std::vector<RemoteEntry> parse_ok(std::string_view text, std::string_view base = {}) {
  auto r = parse_multistatus(text, base);
  EXPECT_TRUE(r.ok()) << r.error().debug() << "\n" << text;
  return r.ok() ? r.value() : std::vector<RemoteEntry>{};
}

std::string fixture(const std::string& name) {
  std::ifstream in(test::source_dir() / "tests/fixtures/multistatus" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

std::string ms(std::string_view inner) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + std::string(inner) + "</D:multistatus>";
}

TEST(PropfindBody, IsTheFixedNineLines) {
  EXPECT_EQ(kPropfindBody.size(), 197u);
  EXPECT_TRUE(kPropfindBody.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:propfind xmlns:D=\"DAV:\">\n"));
  EXPECT_TRUE(kPropfindBody.ends_with("    <D:getlastmodified/>\n  </D:prop>\n</D:propfind>"));
  // And the reader reads our own body without complaint.
  EXPECT_TRUE(parse_multistatus(kPropfindBody).ok());
}

// A real Apache mod_dav answer for a WebDAV address with a path (http://host/dav): without the
// address's path removed, every request built from these paths would repeat "/dav".
TEST(Multistatus, ApacheAnswerUnderAnAddressWithAPath) {
  const std::string text = fixture("apache_zone_under_dav.xml");
  const std::int64_t t = 1797399549;  // Wed, 16 Dec 2026 05:39:09 GMT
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
  const auto entries = parse_ok(fixture("apache_accented_under_dav.xml"), "/dav");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/zone/Espace commun");
  EXPECT_EQ(entries[1].path, "/zone/Espace commun/résumé été.txt");
  EXPECT_EQ(entries[1].name, "résumé été.txt");
  EXPECT_EQ(entries[1].size, 6u);
}

struct ReadCase {
  const char* what;
  std::string text;
  std::vector<RemoteEntry> expected;
};

TEST(Multistatus, EventRules) {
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
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_ok(c.text), c.expected);
  }
}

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
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const auto r = parse_multistatus(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos);
  }
}

TEST(Multistatus, AnErrorDropsTheEntriesReadBeforeIt) {
  const auto r = parse_multistatus(ms("<D:response><D:href>/a</D:href></D:response><D:response><D:href>/b&x;</D:href>"
                                      "</D:response>"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_NE(r.error().text().find("&x;"), std::string::npos) << r.error().text();
}

TEST(Multistatus, ErrorTextStaysOnOneLine) {
  const auto r = parse_multistatus("<m></m\nx>");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find('\n'), std::string::npos) << r.error().text();
}

TEST(Multistatus, DeepNestingAndLongRunsDoNotCrash) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  EXPECT_TRUE(parse_multistatus(deep).ok());
  std::string lt(100000, '<');
  EXPECT_FALSE(parse_multistatus(lt).ok());
  std::string amps = ms("<D:response><D:href>" + std::string(100000, '&') + "</D:href></D:response>");
  EXPECT_FALSE(parse_multistatus(amps).ok());
}

struct HrefCase {
  const char* href;
  const char* path;
  const char* name;
};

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
    PendingEntry p;
    p.href = c.href;
    const auto e = finish_response(p);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->name, c.name);
  }
  EXPECT_FALSE(finish_response(PendingEntry{}).has_value());
}

TEST(FinishResponse, DisplaynameWinsWhenNotEmpty) {
  PendingEntry p;
  p.href = "/a/b";
  p.displayname = "Beau nom";
  EXPECT_EQ(finish_response(p)->name, "Beau nom");
  p.displayname = "";
  EXPECT_EQ(finish_response(p)->name, "b");
}

struct BaseCase {
  const char* base;
  const char* href;
  const char* path;
  const char* name;
};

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

TEST(Paths, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"/", "/"}, {"///", "/"}, {"/a", "/a"}, {"/a/", "/a"}, {"/a//", "/a"}, {"/a/b/", "/a/b"}, {"a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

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
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  // Invalid UTF-8 that did not come from an escape is replaced too.
  EXPECT_EQ(percent_decode("a\xC3"), "a\xEF\xBF\xBD");
}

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
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_content_length(in), out) << in;
}

// What a server may send for an href: its text in pieces, namespaces of its own.
TEST(Multistatus, HrefsInPiecesAndNamespaces) {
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
  };
  for (const auto& c : cases) {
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
  const auto got = parse_multistatus(ms("<D:response><D:href>&" + name + ";</D:href></D:response>"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(utf8::valid(got.error().text())) << got.error().text();
  const auto tag = parse_multistatus("<" + name + "></y>");
  ASSERT_FALSE(tag.ok());
  EXPECT_TRUE(utf8::valid(tag.error().text())) << tag.error().text();
}

}  // namespace
}  // namespace tolvrane

// The table compiled into the program: what the page build produced, how it is served, the policy
// text, the content types and the default window icon.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "assets/assets.h"
#include "assets/icon.h"
#include "paths.h"

namespace tolvrane::assets {
namespace {

// Builds the policy source text for a script hash: the SHA-256 digest of the bytes, base64-encoded
// by EVP_EncodeBlock and wrapped in quotes as 'sha256-…'. A 32-byte digest gives 44 base64
// characters, which fit the 64-byte buffer together with the terminating NUL, and n leaves that
// NUL out.
std::string sha256_source(const std::vector<std::uint8_t>& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  std::array<unsigned char, 64> text{};
  const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n)) + "'";
}

// Copies the served bytes into a string so that the tests can search the text.
std::string text_of(const ServedAsset& a) { return std::string(a.body.begin(), a.body.end()); }

// A suffix longer than the text returns false first, so substr never gets a start position below
// zero.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(EmbeddedTable, EveryEntryDecompressesToItsRecordedSize) {
  const auto& table = AssetTable::embedded();
  ASSERT_FALSE(table.entries().empty());
  for (const auto& entry : table.entries()) {
    // Each stored path starts with a slash, and find returns a pointer to that very entry, not to
    // a copy.
    EXPECT_EQ(entry.path.front(), '/') << entry.path;
    EXPECT_EQ(table.find(entry.path), &entry) << entry.path;
    // Serving decompresses the entry, so comparing the body size checks the recorded size against
    // the real data.
    auto served = table.serve(entry.path);
    ASSERT_TRUE(served.ok()) << entry.path << ": " << served.error().message();
    EXPECT_EQ(served->path, entry.path);
    EXPECT_EQ(served->body.size(), entry.size) << entry.path;
    EXPECT_EQ(served->content_type, content_type_for(entry.path)) << entry.path;
    if (ends_with(entry.path, ".woff2")) {
      // The font files themselves, not a placeholder or a data address.
      EXPECT_EQ(text_of(*served).substr(0, 4), "wOF2") << entry.path;
    }
  }
}

TEST(EmbeddedTable, HoldsTheDocumentOneScriptOneStyleSheetAndTwoFonts) {
  const auto& table = AssetTable::embedded();
  int scripts = 0, sheets = 0, fonts = 0;
  for (const auto& entry : table.entries()) {
    if (entry.path == "/index.html") continue;
    EXPECT_TRUE(entry.path.starts_with("/assets/")) << entry.path;
    // A bool adds as 0 or 1. With the document, one script, one style sheet and two fonts, the
    // table must hold exactly five entries.
    scripts += ends_with(entry.path, ".js");
    sheets += ends_with(entry.path, ".css");
    fonts += ends_with(entry.path, ".woff2");
  }
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  EXPECT_EQ(fonts, 2);
  EXPECT_EQ(table.entries().size(), 5u);
}

// The policy admits the module script only through its hash, so the test recomputes that hash from
// the exact bytes the table serves.
TEST(EmbeddedTable, TheScriptHashIsThatOfTheServedScriptTheDocumentLoads) {
  const auto& table = AssetTable::embedded();
  ASSERT_EQ(table.script_hashes().size(), 1u);
  auto document = table.serve("/");
  ASSERT_TRUE(document.ok());
  const std::string html = text_of(*document);

  for (const auto& entry : table.entries()) {
    if (!ends_with(entry.path, ".js")) continue;
    // The document names the script as a module, with the cross-origin attribute.
    const auto at = html.find("src=\"" + std::string(entry.path) + "\"");
    ASSERT_NE(at, std::string::npos) << html;
    // The tag runs from the last "<script" before the src attribute up to the next ">", with the
    // ">" itself left out.
    const auto tag = html.substr(html.rfind("<script", at), html.find('>', at) - html.rfind("<script", at));
    EXPECT_NE(tag.find("type=\"module\""), std::string::npos) << tag;
    EXPECT_NE(tag.find("crossorigin"), std::string::npos) << tag;

    auto script = table.serve(entry.path);
    ASSERT_TRUE(script.ok());
    // The table's only script hash must equal the hash of the served script body.
    EXPECT_EQ(sha256_source(script->body), table.script_hashes()[0]);
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  }
}

// Each fragment must appear word for word in the decompressed document, so attribute order and
// quoting matter.
TEST(EmbeddedTable, TheDocumentIsThePagesShell) {
  auto document = AssetTable::embedded().serve("/index.html");
  ASSERT_TRUE(document.ok());
  const std::string html = text_of(*document);
  for (std::string_view part : {"<html lang=\"fr\">", "<meta charset=\"UTF-8\"",
                                "content=\"width=device-width, initial-scale=1.0\"",
                                "<title>Tolvrane Drive</title>", "<div id=\"root\"></div>",
                                "rel=\"stylesheet\" crossorigin href=\"/assets/"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  }
  // Nothing inline: the policy admits no inline script.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // An inline module script, like a plain inline one, would have no hash in the policy and so
  // would not run.
  EXPECT_EQ(html.find("<script type=\"module\">"), std::string::npos);
}

// policy() returns the stored text as it is; only served documents get the completed form.
TEST(Policy, StoredAndDocumentHeaderTexts) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src ipc:");
  const auto& table = AssetTable::embedded();
  EXPECT_EQ(table.policy(), kContentSecurityPolicy);
  // The completed form is the stored text, then "; script-src 'self' " and the single script hash.
  // No style hashes are added for this table.
  const std::string expected =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src ipc:; script-src 'self' " +
      std::string(table.script_hashes()[0]);
  // "/anything" names no entry and falls back to the document, so it carries the document's policy
  // too.
  for (std::string_view request : {"/", "/index.html", "/anything"}) {
    auto served = table.serve(request);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->content_security_policy, expected) << request;
  }
  // Every entry other than the document is served with no policy at all.
  for (const auto& entry : table.entries()) {
    if (entry.path == "/index.html") continue;
    auto served = table.serve(entry.path);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->content_security_policy, std::nullopt) << entry.path;
  }
}

// complete_policy works directive by directive. It makes sure a script-src directive exists, is
// led by 'self' and holds every script hash. It adds style hashes to style-src, and it cleans up
// the blanks between directives and sources.
TEST(Policy, CompletionOfTheScriptAndStyleDirectives) {
  const std::string_view h[] = {"'sha256-AAA='"};
  const std::string_view two[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string_view s[] = {"'sha256-SSS='"};
  struct Case {
    std::string_view policy;
    std::span<const std::string_view> scripts;
    std::span<const std::string_view> styles;
    std::string_view expected;
  };
  // A directive that already holds 'self' or a hash gets no second copy, and both the directive
  // name and 'self' match whatever their case. A missing style-src is added after script-src only
  // when there are style hashes, and it is then led by 'self'.
  const Case cases[] = {
      {"default-src 'self'", h, {}, "default-src 'self'; script-src 'self' 'sha256-AAA='"},
      {"", h, {}, "script-src 'self' 'sha256-AAA='"},
      {"default-src 'self'", {}, {}, "default-src 'self'; script-src 'self'"},
      {"default-src 'self'", two, {}, "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      // An existing script directive keeps its place and its sources.
      {"script-src 'unsafe-eval'; img-src data:", h, {},
       "script-src 'self' 'unsafe-eval' 'sha256-AAA='; img-src data:"},
      {"script-src 'self' 'sha256-AAA='", h, {}, "script-src 'self' 'sha256-AAA='"},
      {"SCRIPT-SRC 'SELF'", h, {}, "SCRIPT-SRC 'SELF' 'sha256-AAA='"},
      // Style hashes go to the style directive; without them it stays as written.
      {"style-src 'self' 'unsafe-inline'", {}, s,
       "style-src 'self' 'unsafe-inline' 'sha256-SSS='; script-src 'self'"},
      {"style-src 'unsafe-inline'", {}, {}, "style-src 'unsafe-inline'; script-src 'self'"},
      {"img-src data:", {}, s, "img-src data:; script-src 'self'; style-src 'self' 'sha256-SSS='"},
      // Blank and empty directives are dropped; sources are separated by one blank.
      {"  default-src   'self' ;; connect-src ipc: ;", h, {},
       "default-src 'self'; connect-src ipc:; script-src 'self' 'sha256-AAA='"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete_policy(c.policy, c.scripts, c.styles), c.expected) << c.policy;
  }
}

// As these cases require, only the final path segment's extension counts, in any case.
// "/folder.js/notes" has none, "/archive.tar.gz" is judged by the unknown "gz", and a trailing dot
// gives an empty extension; all three get application/octet-stream.
TEST(ContentTypes, ByExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-2fr-Z8h8.js", "text/javascript; charset=utf-8"},
      {"/assets/x.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-DPaqIUBn.css", "text/css; charset=utf-8"},
      {"/assets/montserrat-latin-wght-normal-l_AIctKy.woff2", "font/woff2"},
      {"/assets/FONT.WOFF2", "font/woff2"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/notes", "application/octet-stream"},
      {"/notes.", "application/octet-stream"},
      {"/folder.js/notes", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which the
// decoder then refuses with a reason.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The built-in icon must equal the first image of icons/icon.ico in the source tree: 16 × 16
// pixels at four bytes each, which makes 1024 bytes of RGBA.
TEST(DefaultIcon, IsTheFirstImageOfTheIconFile) {
  const auto icon = default_window_icon();
  EXPECT_EQ(icon.size(), 1024u);
  std::string reason;
  auto decoded = decode_first_icon_image(read_file(test::source_dir() / "icons" / "icon.ico"), reason);
  ASSERT_TRUE(decoded) << reason;
  EXPECT_EQ(decoded->width, 16);
  EXPECT_EQ(decoded->height, 16);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), decoded->rgba.begin(), decoded->rgba.end()));
  // Rounded corners: the corner pixel is (nearly) transparent, the edge's middle opaque.
  EXPECT_LT(icon[3], 128);
  // icon[3] is the alpha of the top-left pixel. (0 * 16 + 8) * 4 + 3 = 35 is the alpha of the
  // ninth pixel of the top row, halfway along the edge.
  EXPECT_EQ(icon[(0 * 16 + 8) * 4 + 3], 255);
}

// A 2 × 3 icon whose pixels all differ, in the file layout: rows bottom to top, blue first.
std::vector<std::uint8_t> small_icon(bool with_alpha, bool png = false) {
  // Writes v as two bytes, low byte first. put32 writes the two halves the same way, so every
  // number in the file is little-endian.
  auto put16 = [](std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::vector<std::uint8_t>& b, unsigned v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
  };
  std::vector<std::uint8_t> image;
  if (png) {
    image = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  } else {
    // The bitmap header holds its own size 40, width 2 and height 6, because icon bitmaps count
    // the mask rows together with the colour rows (3 + 3). It then holds one plane, 32 bits per
    // pixel and six zero fields.
    put32(image, 40);
    put32(image, 2);
    put32(image, 6);
    put16(image, 1);
    put16(image, 32);
    for (int i = 0; i < 6; ++i) put32(image, 0);
    // Each pixel gets an id from 1 to 6 counted from the top-left, row * 2 + x + 1, so the top row
    // holds 1 and 2 even though it is written last.
    for (int row = 2; row >= 0; --row) {  // bottom row first
      for (int x = 0; x < 2; ++x) {
        const auto id = static_cast<std::uint8_t>(row * 2 + x + 1);
        // The bytes go blue, green, red, alpha: id + 100, id + 50, id, then id * 10 or 0. With
        // every alpha at zero, the decoder has to take transparency from the mask.
        image.insert(image.end(), {static_cast<std::uint8_t>(id + 100), static_cast<std::uint8_t>(id + 50), id,
                                   static_cast<std::uint8_t>(with_alpha ? id * 10 : 0)});
      }
    }
    // Mask rows, bottom first: the top row's left pixel is transparent.
    image.insert(image.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0});
  }
  // The file header is a zero field, type 1 and an image count of one. One 16-byte directory entry
  // follows it.
  std::vector<std::uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  // The directory entry holds width 2, height 3, no palette and a zero byte, then planes 1 and 32
  // bits, the image's byte count and its offset.
  ico.insert(ico.end(), {2, 3, 0, 0});
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, static_cast<unsigned>(image.size()));
  // The image starts right after the 6-byte header and the 16-byte entry, at byte 22.
  put32(ico, 22);
  ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

TEST(DefaultIcon, DecodingTurnsRowsTopToBottomAndUsesTheMaskWithoutAlpha) {
  std::string reason;
  auto decoded = decode_first_icon_image(small_icon(true), reason);
  ASSERT_TRUE(decoded) << reason;
  EXPECT_EQ(decoded->width, 2);
  EXPECT_EQ(decoded->height, 3);
  // Rows come out top first and each pixel is reordered to red, green, blue, alpha. For example,
  // id 1, stored as 101, 51, 1, 10, becomes 1, 51, 101, 10.
  const std::vector<std::uint8_t> expected = {
      1, 51, 101, 10, 2, 52, 102, 20,  // top row
      3, 53, 103, 30, 4, 54, 104, 40,
      5, 55, 105, 50, 6, 56, 106, 60,
  };
  EXPECT_EQ(decoded->rgba, expected);

  auto masked = decode_first_icon_image(small_icon(false), reason);
  ASSERT_TRUE(masked) << reason;
  std::vector<std::uint8_t> alpha;
  for (std::size_t i = 3; i < masked->rgba.size(); i += 4) alpha.push_back(masked->rgba[i]);
  // The mask has three rows of four bytes, bottom first. The last row, which is the top one, has
  // its first bit set (0x80), so the top-left pixel gets alpha 0 and every other pixel gets 255.
  EXPECT_EQ(alpha, (std::vector<std::uint8_t>{0, 255, 255, 255, 255, 255}));
}

TEST(DefaultIcon, RefusesWhatItCannotRead) {
  auto cut = small_icon(true);
  // Dropping five bytes leaves the file shorter than the offset plus the size written in its
  // directory entry.
  cut.resize(cut.size() - 5);
  auto moved = small_icon(true);
  // Byte 18 is the low byte of the offset field, after 6 header bytes and 12 bytes of the entry.
  // Setting it to 0xff makes the offset 255, past the end of the 98-byte file.
  moved[18] = 0xff;  // image offset beyond the file
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not an icon", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
      {"png image", small_icon(true, true)},
      {"cut short", cut},
      {"offset outside", moved},
  };
  // Each case must fail and must give a non-empty reason. The PNG case holds only the eight-byte
  // signature where a bitmap would be.
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(decode_first_icon_image(c.bytes, reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
}

}  // namespace
}  // namespace tolvrane::assets

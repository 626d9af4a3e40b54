// Keys to local paths, path depth, UTF-8 checks and the ignore rule.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/reserved_names.h"
#include "sync/paths.h"
#include "utf8.h"

namespace tolvrane {
namespace {

// local_path_for drops the zone prefix from a drive key and joins the rest to root. The prefix
// must match case for case and end at a slash ("/Z2/x" lies outside "/Z"), and doubled or trailing
// slashes vanish from the result.
TEST(LocalPathFor, MapsKeysInsideTheZoneAndRefusesEverythingElse) {
  const std::filesystem::path root = "/home/u/Drive";
  struct Case {
    std::string zone, key;
    // std::nullopt means the key must be refused with the Protocol kind, and message is then the
    // exact error text.
    std::optional<std::string> path;  // none: refused
    std::string message;
  };
  // A "." or ".." segment (also when joined by a backslash), a NUL byte and a drive-letter form
  // such as "C:y" or "c:" are invalid. A colon after other characters, as in "10:30" or "1:x", is
  // kept.
  const std::vector<Case> cases = {
      {"/Z", "/Z", "/home/u/Drive", ""},
      {"/Z", "/Z/a/b.txt", "/home/u/Drive/a/b.txt", ""},
      {"/Z", "/Z//a//b.txt/", "/home/u/Drive/a/b.txt", ""},
      {"/Z", "/Z/10:30 notes.txt", "/home/u/Drive/10:30 notes.txt", ""},
      {"/Z", "/Z/é à #%&+;.txt", "/home/u/Drive/é à #%&+;.txt", ""},
      {"/Z", "/Z/1:x", "/home/u/Drive/1:x", ""},
      {"/Equipe", "/Equipe/a/b.txt", "/home/u/Drive/a/b.txt", ""},
      {"/Z", "/Z/x/../y", std::nullopt, "chemin distant invalide : /Z/x/../y"},
      {"/Z", "/Z/..", std::nullopt, "chemin distant invalide : /Z/.."},
      {"/Z", "/Z/./y", std::nullopt, "chemin distant invalide : /Z/./y"},
      {"/Z", "/Z/x/..\\y", std::nullopt, "chemin distant invalide : /Z/x/..\\y"},
      {"/Z", "/Z/C:y", std::nullopt, "chemin distant invalide : /Z/C:y"},
      {"/Z", "/Z/x/c:", std::nullopt, "chemin distant invalide : /Z/x/c:"},
      {"/Z", std::string("/Z/a\0b", 6), std::nullopt, std::string("chemin distant invalide : /Z/a\0b", 32)},
      {"/Z", "/Y/x", std::nullopt, "chemin hors de « /Z » : /Y/x"},
      {"/Z", "/Z2/x", std::nullopt, "chemin hors de « /Z » : /Z2/x"},
      {"/Z", "/", std::nullopt, "chemin hors de « /Z » : /"},
      {"/Z", "", std::nullopt, "chemin hors de « /Z » : "},
      {"/Z", "/z/x", std::nullopt, "chemin hors de « /Z » : /z/x"},
  };
  for (const Case& c : cases) {
    auto got = local_path_for(root, c.zone, c.key);
    if (c.path) {
      // ASSERT stops this case before a refused result's value would be read.
      ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().message();
      EXPECT_EQ(got->native(), *c.path) << c.key;
    } else {
      ASSERT_FALSE(got.ok()) << c.key << " gave " << got->native();
      EXPECT_EQ(got.error().kind(), ErrorKind::Protocol) << c.key;
      EXPECT_EQ(got.error().text(), c.message) << c.key;
    }
  }
}

// path_depth counts slash characters, not segments: "/Equipe/a/b.txt" holds three slashes, so 3.
// Any key without a slash, the empty one included, gives 0.
TEST(PathDepth, CountsSlashes) {
  EXPECT_EQ(path_depth(""), 0u);
  EXPECT_EQ(path_depth("plain"), 0u);
  EXPECT_EQ(path_depth("/Z"), 1u);
  EXPECT_EQ(path_depth("/Equipe/a/b.txt"), 3u);
}

// utf8::sanitized gives one replacement per bad byte, so an overlong pair gives two. A sequence
// cut short gives a single replacement, as "x\xE2\x82" shows.
TEST(Utf8, StrictCheckAndLossyConversion) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // R is U+FFFD in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},              // overlong "/"
      {"\xED\xA0\x80", false, R + R + R},      // a surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"x\xE2\x82", false, "x" + R},           // cut short: one replacement
      {"\xE2\x82" "a", false, R + "a"},
      {"caf\xE9", false, "caf" + R},           // Latin-1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::valid(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(utf8::sanitized(c.bytes), c.lossy);
  }
}

// Names are compared whole, with no trimming ("desktop.ini " is kept). The brand names are matched
// case for case (".Tolvrane-part" is kept), while THUMBS.DB, Desktop.ini and .ds_store are ignored
// in any case.
TEST(IsIgnored, BrandClutterAndLockFiles) {
  const std::vector<std::string> ignored = {
      "report.docx.tolvrane-part", ".tolvrane", ".tolvrane-anything", ".tolvrane-part", "THUMBS.DB", "Desktop.ini",
      ".ds_store", ".DS_Store", ".localized", ".temporaryitems", "~$Rapport.docx", "._photo.jpg", ".~lock.tableau.ods#",
      "._", "~$",
  };
  const std::vector<std::string> kept = {
      ".Tolvrane-part", ".tolvran", "x.Tolvrane-part", "Thumbs.db.bak", "desktop.ini ", " desktop.ini",
      "~Rapport.docx", "_.photo.jpg", ".~LOCK.x", "note.txt", "", "tolvrane", "a.tolvrane-par",
  };
  for (const auto& n : ignored) EXPECT_TRUE(is_ignored(n)) << n;
  for (const auto& n : kept) EXPECT_FALSE(is_ignored(n)) << n;
}

}  // namespace
}  // namespace tolvrane

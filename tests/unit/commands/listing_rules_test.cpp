// The rules behind the drive browser's listings: the Allow test of the zone list, the name order
// and duplicate removal of a folder listing.

#include <gtest/gtest.h>

#include "commands/name_order.h"
#include "commands/zones.h"
#include "log_capture.h"

using namespace tolvrane;

namespace {

TEST(AllowListsPut, Table) {
  struct Case {
    const char* allow;
    bool put;
  };
  const Case cases[] = {
      {"OPTIONS, GET, HEAD, POST, DELETE, TRACE, PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK", false},
      {"GET, HEAD, OPTIONS, PROPFIND", false},
      {"GET, PUT", true},
      {"PUT", true},
      {"put", true},
      {"Put,GET", true},
      {" PUT\t", true},
      {"GET,\t PUT \t,HEAD", true},
      {"PUTS", false},
      {"PU T", false},
      {"GET PUT", false},  // one piece, not two: only commas separate
      {"", false},
      {",,", false},
      {"GET,", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allow_lists_put(c.allow), c.put) << '"' << c.allow << '"';
}

TEST(FullLowerCase, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ABC", "abc"},
      {"Rapport 2024.PDF", "rapport 2024.pdf"},
      {"ÅNGSTRÖM", "ångström"},
      {"ẞ", "ß"},
      {"ǅ", "ǆ"},
      // One character becomes two.
      {"İstanbul", "i\xCC\x87stanbul"},
      // A capital sigma at the end of a word takes the final form, elsewhere the ordinary one.
      {"ΟΔΟΣ", "οδος"},
      {"ΑΣ.", "ας."},
      {"ΑΣΑ", "ασα"},
      {"Σ", "σ"},
      {"ΣΑ", "σα"},
      {"Α'Σ", "α'ς"},   // the apostrophe is skipped before the sigma
      {"ΑΣ'Α", "ασ'α"},  // and after it
      // Bytes that are not UTF-8 stay as they are.
      {std::string("A\xFF" "B"), std::string("a\xFF" "b")},
      {std::string("\xCE"), std::string("\xCE")},
  };
  for (const Case& c : cases) EXPECT_EQ(full_lower_case(c.in), c.out) << c.in;
}

RemoteEntry file(std::string path, std::optional<std::int64_t> when = std::nullopt, std::uint64_t size = 1) {
  RemoteEntry e;
  e.name = path.substr(path.rfind('/') + 1);
  e.path = std::move(path);
  e.size = size;
  e.lastModified = when;
  return e;
}

RemoteEntry folder(std::string path) {
  RemoteEntry e = file(std::move(path));
  e.is_dir = true;
  e.size.reset();
  return e;
}

std::vector<std::string> names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(BrowserOrder, FoldersFirstThenFullLowerCaseNames) {
  const std::vector<RemoteEntry> listed = {
      file("/Z/b.txt"), file("/Z/a"),  folder("/Z/z"), file("/Z/B.txt"), file("/Z/iz"),
      file("/Z/İ"),     file("/Z/Ωσ"), file("/Z/ωΣ"),   file("/Z/Σ"),     file("/Z/ς"),
      folder("/Z/A"),
  };
  const std::vector<std::string> expected = {
      "A", "z",             // folders first
      "a",                  //
      "B.txt", "b.txt",     // equal in lower case: by path, "B" before "b"
      "iz", "İ",            // "i\u0307" sorts after "iz": the mapping is the full one
      "ς", "Σ",             // a lone capital sigma is not final
      "ωΣ", "Ωσ",           // the final sigma of "ωΣ" sorts before the ordinary one
  };
  EXPECT_EQ(names(browser_order(listed, "/Z")), expected);
}

TEST(BrowserOrder, DuplicatePathsKeepTheLatestDatedOneWithOneWarning) {
  struct Case {
    const char* what;
    std::vector<RemoteEntry> listed;
    std::vector<std::optional<std::int64_t>> kept_times;  // of the one "/Z/doc" left
    std::size_t dropped;
  };
  const Case cases[] = {
      {"dated and undated", {file("/Z/doc", std::nullopt, 1), file("/Z/doc", 100, 2)}, {100}, 1},
      {"undated first in the server's order", {file("/Z/doc", std::nullopt, 1), file("/Z/doc", std::nullopt, 2)},
       {std::nullopt}, 1},
      {"three, the latest wins", {file("/Z/doc", 100), file("/Z/doc", 300), file("/Z/doc", 200)}, {300}, 2},
      {"a folder and a file of one path", {folder("/Z/doc"), file("/Z/doc", 5)}, {5}, 1},
      {"no duplicates", {file("/Z/doc", 1), file("/Z/doc2", 2)}, {1}, 0},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    auto out = browser_order(c.listed, "/Z");
    std::size_t docs = 0;
    for (const auto& e : out) {
      if (e.path != "/Z/doc") continue;
      ++docs;
      EXPECT_EQ(e.lastModified, c.kept_times.front()) << c.what;
    }
    EXPECT_EQ(docs, 1u) << c.what;
    if (std::string(c.what) == "undated first in the server's order") {
      EXPECT_EQ(out.front().size, 1u);
    }
    auto warns = logs.at(spdlog::level::warn, "tolvrane_drive_lib::commands");
    if (c.dropped == 0) {
      EXPECT_TRUE(warns.empty()) << c.what;
    } else {
      ASSERT_EQ(warns.size(), 1u) << c.what;
      EXPECT_EQ(warns[0].message, "/Z : " + std::to_string(c.dropped) +
                                      " entrées en double renvoyées par le serveur (même chemin) — ignorées");
    }
  }
}

TEST(ListingJson, TheSameTextAsTheJsonWriter) {
  std::vector<RemoteEntry> entries = {
      file("/Z/plain.txt", 1700000000, 42),
      folder("/Z/dossier é"),
      file("/Z/\"quoted\" \\ back", -5, 0),
      file("/Z/ctl\x01\x1f\x7f\b\f\n\r\t"),
      file("/Z/not utf8 \xFF\xC3", std::nullopt, 18446744073709551615ull),
      file("/Z/emoji 😀 İ Σ"),
  };
  entries[3].size.reset();
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  for (const auto& e : entries) expected.push_back(to_json(e));
  EXPECT_EQ(listing_json(entries), dump_json(expected));
  EXPECT_EQ(listing_json({}), "[]");
}

TEST(ZoneJson, SixKeysInOrder) {
  Zone z{"/Docs", "Docs", false, false, true, std::string("GET, HEAD")};
  EXPECT_EQ(dump_json(to_json(z)),
            R"({"path":"/Docs","name":"Docs","writable":false,"serverWritable":false,"forced":true,"allow":"GET, HEAD"})");
  z.allow.reset();
  EXPECT_EQ(to_json(z)["allow"], nullptr);
}

}  // namespace

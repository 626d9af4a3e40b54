// Conflict names, the device word and the copy's remote path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "sync/conflict_name.h"
#include "utf8.h"

namespace tolvrane {
namespace {

struct NameCase {
  const char* name;
  const char* expected;
};

TEST(ConflictName, SplitsAtTheLastDotUnlessItLeads) {
  const NameCase cases[] = {
      {"rapport.pdf", "rapport (conflit PC 01 2024-03-05 14h07).pdf"},
      {"archive.tar.gz", "archive.tar (conflit PC 01 2024-03-05 14h07).gz"},
      {".profile", ".profile (conflit PC 01 2024-03-05 14h07)"},
      {"Makefile", "Makefile (conflit PC 01 2024-03-05 14h07)"},
      {"fin.", "fin (conflit PC 01 2024-03-05 14h07)."},
      {"..", ". (conflit PC 01 2024-03-05 14h07)."},
      {"été 2024.ods", "été 2024 (conflit PC 01 2024-03-05 14h07).ods"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_name(c.name, "PC 01", "2024-03-05 14h07"), c.expected) << c.name;
  }
}

TEST(ConflictName, LaterFreeNamesOfTheSameMinuteCarryACounter) {
  EXPECT_EQ(conflict_name("rapport.pdf", "PC", "2024-03-05 14h07", 1), "rapport (conflit PC 2024-03-05 14h07).pdf");
  EXPECT_EQ(conflict_name("rapport.pdf", "PC", "2024-03-05 14h07", 2),
            "rapport (conflit PC 2024-03-05 14h07) (2).pdf");
  EXPECT_EQ(conflict_name("Makefile", "PC", "2024-03-05 14h07", 3), "Makefile (conflit PC 2024-03-05 14h07) (3)");
  // Every counter gives a distinct name.
  EXPECT_NE(conflict_name("a.txt", "PC", "d", 2), conflict_name("a.txt", "PC", "d", 12));
}

TEST(ConflictDeviceWord, ReplacesUnsafeCharactersAndTrims) {
  const NameCase cases[] = {
      {"PC 01", "PC 01"},
      {"A/B:C", "A-B-C"},
      {"\\*?\"<>|", "-------"},
      {"", "poste"},
      {"   ", "poste"},
      {"\t\n", "poste"},
      {"\xC2\xA0portable\xE3\x80\x80", "portable"},  // no-break and ideographic spaces
      {"  mon  poste  ", "mon  poste"},
      {"Bureau#2 (é)", "Bureau#2 (é)"},
      {"PC\x01" "01\x7F", "PC-01-"},  // control characters that are not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_device_word(c.name), c.expected) << c.name;
  }
  // A NUL (settings.json may hold "\u0000") would cut every path of the copy short, and the
  // conflict would fail at each pass.
  EXPECT_EQ(conflict_device_word(std::string("PC\0" "01", 5)), "PC-01");
}

TEST(ConflictDate, IsTheLocalMinute) {
  // Fixed zone for the check; the previous value is put back.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-03-05 14:07:59 UTC
  EXPECT_EQ(conflict_date(1709647679), "2024-03-05 14h07");
  EXPECT_EQ(conflict_date(0), "1970-01-01 00h00");
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  EXPECT_EQ(conflict_date(1709647679), "2024-03-05 15h07");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ConflictRemotePath, SitsBesideTheFile) {
  EXPECT_EQ(conflict_remote_path("/Equipe/a/b.txt", "/Equipe", "b (conflit PC d).txt"), "/Equipe/a/b (conflit PC d).txt");
  EXPECT_EQ(conflict_remote_path("/Equipe/b.txt", "/Equipe", "c"), "/Equipe/c");
  EXPECT_EQ(conflict_remote_path("b.txt", "/Equipe", "c"), "/Equipe/c");
}

}  // namespace
}  // namespace tolvrane

namespace tolvrane {
namespace {

// A conflict name always fits in a file name (255 bytes, or the lower bound given for a server
// that refuses long names), cut between characters, and keeps the date and the counter that tell
// the copies apart.
TEST(ConflictName, LongNamesAreShortenedToFitAFileName) {
  const std::string date = "2024-03-05 14h07";
  const std::string long_word = "Poste de travail du service comptabilité, deuxième étage, bureau nord";
  struct Case {
    const char* what;
    std::string name;
    std::string word;
    const char* ext;  // the extension the name keeps, or "" when it cannot
  };
  const Case cases[] = {
      {"230 bytes with a long device word", std::string(226, 'a') + ".txt", long_word, ".txt"},
      {"255 bytes", std::string(251, 'b') + ".pdf", "PC 01", ".pdf"},
      {"accents at the cut", [] { std::string s; for (int i = 0; i < 120; ++i) s += "é"; return s + ".ods"; }(), "PC",
       ".ods"},
      {"an extension too long to keep", "a." + std::string(250, 'x'), "PC", ""},
      {"a device word of 300 bytes", "rapport.pdf", std::string(300, 'w'), ".pdf"},
  };
  for (const auto& c : cases) {
    for (const auto& [counter, limit] : {std::pair{1u, 255u}, {2u, 255u}, {999u, 255u}, {1u, 143u}, {999u, 143u}}) {
      const std::string got = conflict_name(c.name, c.word, date, counter, limit);
      EXPECT_LE(got.size(), limit) << c.what;
      EXPECT_TRUE(utf8::valid(got)) << c.what;
      EXPECT_NE(got.find(date + ")"), std::string::npos) << c.what << ": " << got;
      if (counter > 1) {
        EXPECT_NE(got.find(") (" + std::to_string(counter) + ")"), std::string::npos) << c.what;
      }
      EXPECT_TRUE(got.ends_with(c.ext)) << c.what << ": " << got;
      EXPECT_EQ(got.front(), c.name.front()) << c.what;
    }
    EXPECT_NE(conflict_name(c.name, c.word, date, 2), conflict_name(c.name, c.word, date, 3)) << c.what;
  }
  // Short names are unchanged.
  EXPECT_EQ(conflict_name("rapport.pdf", "PC 01", date), "rapport (conflit PC 01 2024-03-05 14h07).pdf");
}

}  // namespace
}  // namespace tolvrane

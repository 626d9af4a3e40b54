// Local file helpers of the transfers: stat, temporary names, percents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "paths.h"
#include "files.h"
#include "sync/local_folder.h"
#include "sync/reserved_names.h"
#include "sync/transfers.h"
#include "file_helpers.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using tolvrane::test::read_file;
using tolvrane::test::write_file;

void set_mtime(const fs::path& p, std::int64_t sec, long usec) {
  struct timeval tv[2];
  tv[0].tv_sec = sec;
  tv[0].tv_usec = usec;
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// What a local item looks like, as the sync folder's door reads it: of a file its size and whole
// second; a folder, a link (never followed) and anything else by their kind alone.
std::optional<LocalFile> look_at(const fs::path& root, const std::string& rel) {
  auto folder = open_local_folder(root);
  EXPECT_TRUE(folder.ok());
  auto looked = (*folder)->look(rel);
  EXPECT_TRUE(looked.ok());
  return *looked;
}

TEST(LocalLook, KindSizeAndWholeSecond) {
  test::TempDir dir;
  auto file = dir.path() / "a.txt";
  write_file(file, "hello");
  set_mtime(file, 1700000000, 999999);
  auto seen = look_at(dir.path(), "a.txt");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is_file());
  EXPECT_EQ(seen->size, 5u);
  EXPECT_EQ(seen->mtime, 1700000000);

  fs::create_directory(dir.path() / "sub");
  EXPECT_TRUE(look_at(dir.path(), "sub")->is_folder());
  EXPECT_EQ(look_at(dir.path(), "missing"), std::nullopt);

  // A link is read as itself, whether it points to a file or nowhere.
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(look_at(dir.path(), "link")->kind, LocalKind::Link);
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_EQ(look_at(dir.path(), "dangling")->kind, LocalKind::Link);

  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(look_at(dir.path(), "fifo")->kind, LocalKind::Other);
}

TEST(LocalLook, TimesBeforeAndAtTheEpochCountAsZero) {
  test::TempDir dir;
  auto file = dir.path() / "old";
  write_file(file, "");
  set_mtime(file, 0, 900000);
  EXPECT_EQ(look_at(dir.path(), "old")->mtime, 0);
  set_mtime(file, -86400 * 365, 0);
  EXPECT_EQ(look_at(dir.path(), "old")->mtime, 0);
}

// A temporary file is always a new one: a random name the ignore rule hides, within the name
// limit whatever the target's name, created exclusively.
TEST(TemporaryFile, IsANewFileUnderARandomNameTheIgnoreRuleHides) {
  test::TempDir dir;
  auto folder = files::open_folder_below(dir.path(), {}, false);
  ASSERT_TRUE(folder.ok()) << folder.error().debug();
  auto one = files::create_temporary_in(folder->get(), dir.path(), kPartPrefix, kPartSuffix);
  auto two = files::create_temporary_in(folder->get(), dir.path(), kPartPrefix, kPartSuffix);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->name, two->name);
  for (const auto* made : {&*one, &*two}) {
    EXPECT_TRUE(is_ignored(made->name)) << made->name;
    EXPECT_LE(made->name.size(), kNameMax);
    struct stat st {};
    ASSERT_EQ(::fstat(made->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
}

// A temporary file that cannot be made is named in the error, not its folder: here the folder
// was removed once open.
TEST(TemporaryFile, ThatCannotBeMadeIsNamedInTheError) {
  test::TempDir dir;
  const fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  auto folder = files::open_folder_below(gone, {}, false);
  ASSERT_TRUE(folder.ok()) << folder.error().debug();
  fs::remove(gone);
  auto made = files::create_temporary_in(folder->get(), gone, kPartPrefix, kPartSuffix);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().system_errno(), ENOENT);
  const std::string text = made.error().message();
  const std::string start = "écriture de " + (gone / kPartPrefix).string();
  const std::string end = std::string(kPartSuffix) + " : " + files::system_message(ENOENT);
  EXPECT_EQ(text.rfind(start, 0), 0u) << text;
  ASSERT_GE(text.size(), start.size() + 16 + end.size()) << text;
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

// Opening a folder below the root goes piece by piece and never through a link, whose cause
// says what stood in the way; the root itself may be a link.
TEST(FolderBelow, NeverGoesThroughALink) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "a" / "lien");
  write_file(root / "a" / "fichier", "x");
  fs::create_directory_symlink(root, dir.path() / "root-link");

  struct Case {
    fs::path rel;
    bool create;
    int cause;  // 0: opened
  };
  const Case cases[] = {
      {"a", false, 0},          {"a/lien", false, ELOOP},    {"a/lien/deeper", true, ELOOP},
      {"a/fichier", false, ENOTDIR}, {"a/new/deeper", true, 0}, {"a/absent", false, ENOENT},
  };
  for (const auto& c : cases) {
    auto opened = files::open_folder_below(dir.path() / "root-link", c.rel, c.create);
    EXPECT_EQ(opened.ok() ? 0 : opened.error().system_errno(), c.cause) << c.rel;
  }
  EXPECT_TRUE(fs::is_directory(root / "a" / "new" / "deeper"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(WholePercent, DividesAndSaturates) {
  struct Case {
    std::uint64_t done, total, expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {300, 1000, 30}, {600, 1000, 60}, {1000, 1000, 100}, {4096, 10000, 40}, {8192, 10000, 81},
      {10000, 10000, 100}, {5, 0, 0}, {0, 7, 0}, {max, max, 1}, {max / 50, max, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_percent(c.done, c.total), c.expected) << c.done << "/" << c.total;
  }
}

}  // namespace
}  // namespace tolvrane

// Local file helpers of the transfers: stat, temporary names, percents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "paths.h"
#include "sync/ignore.h"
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

TEST(LocalStat, RegularFilesOnly) {
  test::TempDir dir;
  auto file = dir.path() / "a.txt";
  write_file(file, "hello");
  set_mtime(file, 1700000000, 999999);
  EXPECT_EQ(local_stat(file), (LocalStat{5, 1700000000}));

  EXPECT_EQ(local_stat(dir.path()), std::nullopt);
  EXPECT_EQ(local_stat(dir.path() / "missing"), std::nullopt);

  // A link is followed to its file; a dangling one gives none.
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(local_stat(dir.path() / "link"), (LocalStat{5, 1700000000}));
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_EQ(local_stat(dir.path() / "dangling"), std::nullopt);

  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(local_stat(dir.path() / "fifo"), std::nullopt);
}

TEST(LocalStat, TimesBeforeAndAtTheEpochCountAsZero) {
  test::TempDir dir;
  auto file = dir.path() / "old";
  write_file(file, "");
  set_mtime(file, 0, 900000);
  EXPECT_EQ(local_stat(file), (LocalStat{0, 0}));
  set_mtime(file, -86400 * 365, 0);
  EXPECT_EQ(local_stat(file), (LocalStat{0, 0}));
}

TEST(PartPath, IsASiblingWithTheSuffix) {
  EXPECT_EQ(part_path_for("/r/a/b.txt"), fs::path("/r/a/b.txt.tolvrane-part"));
  EXPECT_EQ(part_path_for("/r/sans extension"), fs::path("/r/sans extension.tolvrane-part"));
}

// A name whose sibling would pass 255 bytes gets a short temporary name, still hidden by the
// ignore rule, the same one for the same target and another for another target.
TEST(PartPath, ALongNameGetsAShortSiblingTheIgnoreRuleHides) {
  const std::string fits(241, 'a');
  EXPECT_EQ(part_path_for("/r/" + fits).filename().string(), fits + ".tolvrane-part");
  for (std::size_t length : {242u, 255u}) {
    const fs::path target = "/r/d/" + std::string(length, 'b');
    const fs::path part = part_path_for(target);
    EXPECT_EQ(part.parent_path(), target.parent_path());
    EXPECT_LE(part.filename().string().size(), 255u);
    EXPECT_TRUE(is_ignored(part.filename().string())) << part;
    EXPECT_EQ(part, part_path_for(target));
    EXPECT_NE(part, part_path_for("/r/d/" + std::string(length, 'c')));
  }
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

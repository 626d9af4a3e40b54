// "Still the file the plan saw", the one rule every destructive step asks, and the conversions of
// what a local file looked like between the plan's entry, the row and LocalFile.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/door.h"
#include "sync/planning.h"

namespace tolvrane {
namespace {

LocalFile file(std::uint64_t size, std::int64_t mtime, std::int64_t ns, std::optional<std::int64_t> born = {}) {
  LocalFile f;
  f.size = size;
  f.mtime = mtime;
  f.mtime_ns = ns;
  f.dev = 7;
  f.ino = 42;
  f.born = born;
  return f;
}

EntryRow row_of(std::uint64_t size, std::int64_t mtime, std::int64_t ns, std::int64_t seen_at) {
  EntryRow row("/Z/a.txt", false, 5, 1000, static_cast<std::int64_t>(size), mtime);
  row.local_mtime_ns = ns;
  row.local_seen_at = seen_at;
  return row;
}

TEST(StillThePlannedFile, ComparesWithThePlanAndTheRowByOneRule) {
  // The plan saw a file of 5 bytes at 1000.5 s, born at 900; its row was read at 2000.
  LocalEntry planned = local_entry_of(file(5, 1000, 500, 900));
  const EntryRow row = row_of(5, 1000, 500, 2000);
  LocalFile link;
  link.kind = LocalKind::Link;
  LocalFile folder;
  folder.kind = LocalKind::Folder;
  struct Case {
    const char* what;
    std::optional<LocalFile> now;
    bool with_row;
    bool still;
  };
  const std::vector<Case> cases = {
      {"the very file", file(5, 1000, 500, 900), true, true},
      {"the very file, no row to go by", file(5, 1000, 500, 900), false, true},
      {"gone", std::nullopt, true, false},
      {"another size", file(6, 1000, 500, 900), true, false},
      {"another second", file(5, 1001, 500, 900), true, false},
      {"saved again within the walk's second", file(5, 1000, 600, 900), false, false},
      {"another file given its name and times", file(5, 1000, 500, 1500), false, false},
      {"born after its row was read", file(5, 1000, 500, 2002), true, false},
      {"a link in its place", link, false, false},
      {"a folder in its place", folder, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(still_the_planned_file(c.now, &planned, c.with_row ? &row : nullptr), c.still) << c.what;
  }
  // Born after the row by the one-second slack the row's rounding needs: still the file.
  LocalEntry late = local_entry_of(file(5, 1000, 500, 2001));
  EXPECT_TRUE(still_the_planned_file(file(5, 1000, 500, 2001), &late, &row));
  // Planned absent: only nothing there will do.
  EXPECT_TRUE(still_the_planned_file(std::nullopt, nullptr, nullptr));
  EXPECT_FALSE(still_the_planned_file(file(5, 1000, 500), nullptr, nullptr));
  // A folder in the plan is never the file found now.
  LocalEntry planned_folder{0, 0, true};
  EXPECT_FALSE(still_the_planned_file(file(5, 1000, 500), &planned_folder, nullptr));
}

TEST(StillThePlannedFile, TheRowsRuleKeepsTheNanosecondsOfARowReadInItsFilesLastSecond) {
  // Read in the file's own second: a later save in that second moved only the nanoseconds.
  const EntryRow racy = row_of(5, 1000, 500, 1000);
  EXPECT_TRUE(unchanged_since_row(file(5, 1000, 500), racy));
  EXPECT_FALSE(unchanged_since_row(file(5, 1000, 900), racy));
  // Read later: whole seconds are enough.
  const EntryRow settled = row_of(5, 1000, 500, 1005);
  EXPECT_TRUE(unchanged_since_row(file(5, 1000, 900), settled));
  // The planner and the move detection share the birth rule.
  EXPECT_FALSE(unchanged_since_row(file(5, 1000, 900, 1007), settled));
  EXPECT_TRUE(unchanged_since_row(file(5, 1000, 900, 1006), settled));
}

TEST(LocalFileConversions, RoundTripThroughThePlansEntryAndTheRow) {
  const LocalFile seen = file(12, 1700000000, 123, 1690000000);
  const LocalEntry entry = local_entry_of(seen);
  EXPECT_EQ(entry.size, 12u);
  EXPECT_EQ(entry.mtime, 1700000000);
  EXPECT_EQ(entry.mtime_ns, 123);
  EXPECT_EQ(entry.born, 1690000000);
  EXPECT_TRUE(local_file_of(entry).same_file(seen));

  LocalFile read = seen;
  read.seen_at = 1700000005;
  EntryRow row;
  set_local_side(row, read);
  EXPECT_EQ(row.local_size, 12);
  EXPECT_EQ(row.local_mtime, 1700000000);
  EXPECT_EQ(row.local_mtime_ns, 123);
  EXPECT_EQ(row.local_dev, 7);
  EXPECT_EQ(row.local_ino, 42);
  EXPECT_EQ(row.local_seen_at, 1700000005);
  auto back = local_file_of(row);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_file(seen));
  EXPECT_EQ(back->seen_at, 1700000005);

  // Which file it was is not written when unknown.
  LocalFile unknown = read;
  unknown.dev = unknown.ino = 0;
  set_local_side(row, unknown);
  EXPECT_FALSE(row.local_dev);
  EXPECT_FALSE(row.local_ino);
  // A folder's row has no local file.
  EXPECT_FALSE(local_file_of(EntryRow("/Z/d", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
}

// The move detection takes a new file for the vanished one by the planner's own rule: a file born
// after the vanished one's row was read is another file, whatever its size and times.
TEST(StillThePlannedFile, ANewFileBornAfterTheVanishedOnesRowIsNoMove) {
  for (const std::int64_t born : {std::int64_t{1900}, std::int64_t{2500}}) {
    LocalMap local;
    LocalEntry fresh{5, 1000, false};
    fresh.mtime_ns = 500;
    fresh.born = born;
    local.emplace("/Z/new.txt", fresh);
    RowMap rows;
    EntryRow old = row_of(5, 1000, 500, 2000);
    old.path = "/Z/old.txt";
    rows.emplace(old.path, old);
    std::vector<SyncAction> actions(2);
    actions[0].path = "/Z/new.txt";
    actions[0].kind = SyncActionKind::Upload;
    actions[1].path = "/Z/old.txt";
    actions[1].kind = SyncActionKind::DeleteRemote;
    detect_renames(actions, local, rows);
    const bool moved = actions.size() == 1 && actions[0].kind == SyncActionKind::Move;
    EXPECT_EQ(moved, born < 2000) << "born at " << born;
  }
}

}  // namespace
}  // namespace tolvrane

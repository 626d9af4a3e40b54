// state.db, its write-ahead log and its shared-memory index are the user's alone, whatever the
// umask, and older, wider ones are narrowed when the database is opened.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "env.h"
#include "file_helpers.h"
#include "paths.h"
#include "state/store.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

TEST(StateStoreModes, TheDatabaseAndItsJournalsAreTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    test::ScopedUmask umask(mask);
    test::TempDir dir;
    const fs::path folder = dir.path() / "config" / "com.tolvrane.drive";
    const fs::path path = folder / "state.db";
    auto store = StateStore::open_store(path);
    ASSERT_TRUE(store.ok()) << store.error().debug();
    ASSERT_TRUE(store->put_dir("/Z").ok());  // the log and the index exist once a write is made
    EXPECT_EQ(test::mode_of(dir.path() / "config"), 0700u);
    EXPECT_EQ(test::mode_of(folder), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = path.native() + suffix;
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(test::mode_of(file), 0600u) << file;
    }
  }
}

TEST(StateStoreModes, OlderWiderFilesAreNarrowedAndKeepTheirRows) {
  test::ScopedUmask umask(022);
  test::TempDir dir;
  const fs::path path = dir.path() / "state.db";
  {
    auto store = StateStore::open_store(path);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->put_dir("/Z/kept").ok());
    // Held open: the log and the index stay, as after a power cut.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path.native() + suffix).c_str(), 0644);
    auto again = StateStore::open_store(path);
    ASSERT_TRUE(again.ok()) << again.error().debug();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(test::mode_of(path.native() + suffix), 0600u) << suffix;
    }
    auto rows = again->load_entries();
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0].path, "/Z/kept");
  }
}

TEST(StateStoreModes, TheFolderGivenForTheDatabaseIsLeftAsItIs) {
  // A database straight in a shared folder (as /tmp): the folder keeps its mode.
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  auto store = StateStore::open_store(dir.path() / "state.db");
  ASSERT_TRUE(store.ok()) << store.error().debug();
  EXPECT_EQ(test::mode_of(dir.path()), 01777u);
  // A path that is a folder fails, and changes nothing either.
  test::TempDir other;
  ::chmod(other.path().c_str(), 0755);
  EXPECT_FALSE(StateStore::open_store(other.path()).ok());
  EXPECT_EQ(test::mode_of(other.path()), 0755u);
}

}  // namespace
}  // namespace tolvrane

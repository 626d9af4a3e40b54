// Which writes of the state database wait for the disk: the rows of a pass do not (a lost row
// only makes the next pass compare the file again), emptying the table does (a lost clear would
// let the old folder's rows read as files deleted in the new one). Seen through a file-system
// layer for SQLite that counts the disk syncs of each file, put in as the default for the test.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "paths.h"
#include "state/store.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

// Forwards everything to the system's layer; only xSync is counted. The system's layer gives
// the database and its log different method tables: each gets a copy with xSync and xClose
// replaced, and each file remembers its own.
struct SyncCounter {
  static SyncCounter& get() {
    static SyncCounter counter;
    return counter;
  }

  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
  std::mutex mutex;
  std::map<const sqlite3_io_methods*, sqlite3_io_methods> copies;  // by the system's table
  std::map<const sqlite3_file*, const sqlite3_io_methods*> files;  // each file's system table
  int syncs = 0;

  const sqlite3_io_methods* real_of(const sqlite3_file* file) {
    std::lock_guard lock(mutex);
    return files.at(file);
  }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    SyncCounter& c = get();
    int rc = c.real->xOpen(c.real, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    std::lock_guard lock(c.mutex);
    auto [it, added] = c.copies.try_emplace(file->pMethods, *file->pMethods);
    if (added) {
      it->second.xSync = &SyncCounter::sync;
      it->second.xClose = &SyncCounter::close;
    }
    c.files[file] = file->pMethods;
    file->pMethods = &it->second;
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    SyncCounter& c = get();
    {
      std::lock_guard lock(c.mutex);
      c.syncs += 1;
    }
    return c.real_of(file)->xSync(file, flags);
  }
  static int close(sqlite3_file* file) {
    SyncCounter& c = get();
    const sqlite3_io_methods* methods = c.real_of(file);
    {
      std::lock_guard lock(c.mutex);
      c.files.erase(file);
    }
    return methods->xClose(file);
  }

  void install() {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "tolvrane-sync-counter";
    vfs.xOpen = &SyncCounter::open;
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
  }
  void uninstall() {
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(real, 1);
  }
  // Syncs of the database and its write-ahead log since the last call.
  int take() {
    std::lock_guard lock(mutex);
    return std::exchange(syncs, 0);
  }
};

class StoreDurability : public ::testing::Test {
 protected:
  void SetUp() override { SyncCounter::get().install(); }
  void TearDown() override { SyncCounter::get().uninstall(); }
  test::TempDir dir_;
};

TEST_F(StoreDurability, RowWritesDoNotWaitForTheDiskButEmptyingTheTableDoes) {
  auto opened = StateStore::open_store(dir_.path() / "state.db");
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  const StateStore& store = *opened;
  SyncCounter& counter = SyncCounter::get();
  counter.take();

  const auto write_rows = [&](const std::string& prefix) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(store.upsert_entry(EntryRow{prefix + "/f" + std::to_string(i), false, 1, 2, 3, 4}).ok());
    }
    ASSERT_TRUE(store.put_dir(prefix + "/d").ok());
    ASSERT_TRUE(store.remove_entry(prefix + "/f0").ok());
  };
  write_rows("/Z");
  ASSERT_TRUE(store.begin_upload("/Z/envoi").ok());
  EXPECT_EQ(counter.take(), 0) << "row writes synced to disk one by one";

  ASSERT_TRUE(store.clear_store().ok());
  // One commit empties both: a kill between two would leave a note of the old folder for a file
  // of the same name in the new one.
  EXPECT_EQ(counter.take(), 1) << "the emptied table may be undone by a power cut, or the notes kept apart";
  ASSERT_TRUE(store.load_entries()->rows.empty());
  ASSERT_TRUE(store.load_entries()->uploads.empty());

  // The clear leaves the rows' own setting as it found it.
  write_rows("/Y");
  EXPECT_EQ(counter.take(), 0);
  EXPECT_EQ(store.load_entries()->rows.size(), 20u);
}

}  // namespace
}  // namespace tolvrane

/*
 * Tests the StateStore that keeps entry rows, upload notes, meta values and a clear generation in
 * one SQLite file. Small helpers build file rows, open a store or record the error, and read rows
 * back sorted by path. RawDb is a second, plain sqlite3 connection to the same file; tests use it
 * to lay down older schemas before the store first opens the file, to plant rows or triggers the
 * store would not write, and to hold locks. Each test works in its own TempDir, so no database is
 * shared between tests or between loop cases.
 */
#include "state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "paths.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The four numbers fill the four members after the flag in the order given; the flag is false, so
// this is always a file row, and any later optional members keep their defaults.
EntryRow file_row(std::string path, std::int64_t rs, std::int64_t rm, std::int64_t ls, std::int64_t lm) {
  return EntryRow{std::move(path), false, rs, rm, ls, lm};
}

// Options are default-constructed when omitted. A failed open is recorded with ADD_FAILURE, which
// lets the test carry on, and the store is then moved out of the result.
StateStore open_ok(const fs::path& path, StoreOptions options = {}) {
  auto store = StateStore::open_store(path, options);
  if (!store) ADD_FAILURE() << store.error().debug();
  return std::move(store).value();
}

// Sorting by path makes comparisons with an expected vector independent of the order load_entries
// returns rows in. A failed load is recorded as a test failure and yields an empty vector.
std::vector<EntryRow> rows_of(const StateStore& store) {
  auto loaded = store.load_entries();
  if (!loaded) {
    ADD_FAILURE() << loaded.error().debug();
    return {};
  }
  auto rows = loaded->rows;
  std::sort(rows.begin(), rows.end(), [](const EntryRow& a, const EntryRow& b) { return a.path < b.path; });
  return rows;
}

// A set of paths, for tests that only care which rows exist and not what they hold.
std::set<std::string> paths_of(const StateStore& store) {
  std::set<std::string> out;
  for (auto& row : rows_of(store)) out.insert(row.path);
  return out;
}

// A second, independent connection to the same file, to look at or tamper with what is stored.
class RawDb {
 public:
  // sqlite3_open creates the file when it is absent, which is how the migration tests lay down an
  // older schema before the store has ever seen the path. The busy timeout of 5000 ms makes this
  // connection wait for the store's locks instead of failing at once with SQLITE_BUSY.
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  // Tests scope a RawDb in its own block so that this close runs before the store opens the file.
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    // sqlite3_exec runs every statement in the string; its error text, if any, is attached to the
    // failure together with the SQL, and freeing a null pointer does nothing.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  // Returns the first column of the first row as text, or an empty string when there is no row or
  // the value is NULL. SQLite turns integers into text here, so a count comes back as "1".
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(StateStore, OpenCreatesFoldersTableAndWal) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the open has to create both folders.
  fs::path path = dir.path() / "a" / "b" / "state.db";
  {
    StateStore store = open_ok(path);
    EXPECT_TRUE(rows_of(store).empty());
    // A write makes sure the database has been put to disk before the store is closed at the end
    // of the block.
    EXPECT_TRUE(store.put_dir("/Z").ok());
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  // Opened only after the store's scope has ended, so it is the sole connection to the file.
  RawDb raw(path);
  // WAL mode is kept in the database file itself, so a fresh connection reports "wal" without
  // setting it.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  // sqlite_master lists objects in the order they were created. The autoindexes come from the text
  // primary keys of entries and meta; uploads_begun has none because a WITHOUT ROWID table is
  // itself keyed by its primary key.
  EXPECT_EQ(raw.text("SELECT group_concat(name) FROM sqlite_master"),
            "entries,sqlite_autoindex_entries_1,uploads_begun,meta,sqlite_autoindex_meta_1");
  // The notes are keyed by their path alone: no rowid, no index beside the table.
  EXPECT_TRUE(raw.text("SELECT sql FROM sqlite_master WHERE name = 'uploads_begun'").ends_with(") WITHOUT ROWID"));
  // The first version's table, with the columns added since appended as an older database gets
  // them.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'entries'"),
            "CREATE TABLE entries (\n"
            "                path          TEXT PRIMARY KEY,\n"
            "                is_dir        INTEGER NOT NULL,\n"
            "                remote_size   INTEGER,\n"
            "                remote_mtime  INTEGER,\n"
            "                local_size    INTEGER,\n"
            "                local_mtime   INTEGER\n"
            "            , local_seen_at INTEGER, local_dev INTEGER, local_ino INTEGER, local_mtime_ns INTEGER, "
            "remote_etag TEXT)");
}

// A database of the first version (six columns, no table of uploads) opens: its rows read with
// nothing known of when or which local file they recorded, and new rows keep that.
TEST(StateStore, AnOlderDatabaseGetsTheNewColumnsAndKeepsItsRows) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  {
    // The first version's schema and two rows, a file and a folder, written before the store opens
    // the file.
    RawDb raw(path);
    raw.exec("CREATE TABLE entries (path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL, remote_size INTEGER, "
             "remote_mtime INTEGER, local_size INTEGER, local_mtime INTEGER)");
    raw.exec("INSERT INTO entries VALUES ('/Z/a.txt', 0, 1, 2, 3, 4), ('/Z/d', 1, NULL, NULL, NULL, NULL)");
  }
  // Opening this file is what adds the newer columns and the table of uploads.
  StateStore store = open_ok(path);
  auto loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  std::map<std::string, EntryRow> rows;
  for (auto& row : loaded->rows) rows[row.path] = row;
  // The five newer members read as absent, so the row equals one built by file_row with nothing
  // else set.
  EXPECT_EQ(rows.at("/Z/a.txt"), file_row("/Z/a.txt", 1, 2, 3, 4));
  EXPECT_EQ(rows.at("/Z/d"), (EntryRow{"/Z/d", true, {}, {}, {}, {}}));
  // The table of uploads is created empty, so there are no notes to load.
  EXPECT_TRUE(loaded->uploads.empty());

  EntryRow full = file_row("/Z/b.txt", 5, 6, 7, 8);
  full.local_seen_at = 9;
  // -1 sets every bit of the 64-bit value; reading it back equal shows no bit is lost to a signed
  // or unsigned conversion.
  full.local_dev = -1;  // st_dev and st_ino keep all their bits
  full.local_ino = 11;
  // The largest nanosecond count that fits within one second.
  full.local_mtime_ns = 999999999;
  // A weak tag with embedded quotes, stored as text like any other.
  full.remote_etag = "W/\"5-662cf92efbcad\"";
  ASSERT_TRUE(store.upsert_entry(full).ok());
  // A second store on the same path while the first is still open; it must see the row the first
  // one wrote.
  StateStore again = open_ok(path);
  auto reloaded = again.load_entries();
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().debug();
  bool found = false;
  for (auto& r : reloaded->rows) {
    if (r.path == "/Z/b.txt") {
      found = true;
      // Every member compares equal, the newer ones included.
      EXPECT_EQ(r, full);
    }
  }
  EXPECT_TRUE(found);
}

// A database of the version before drive tags: its rows read with none, and the column takes one.
TEST(StateStore, ADatabaseWithoutTheTagColumnGetsIt) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  {
    RawDb raw(path);
    // Ten columns: everything up to the nanosecond mtime, but no remote_etag.
    raw.exec("CREATE TABLE entries (path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL, remote_size INTEGER, "
             "remote_mtime INTEGER, local_size INTEGER, local_mtime INTEGER, local_seen_at INTEGER, "
             "local_dev INTEGER, local_ino INTEGER, local_mtime_ns INTEGER)");
    raw.exec("INSERT INTO entries VALUES ('/Z/a.txt', 0, 1, 2, 3, 4, 5, 6, 7, 8)");
  }
  StateStore store = open_ok(path);
  EntryRow old = file_row("/Z/a.txt", 1, 2, 3, 4);
  old.local_seen_at = 5;
  old.local_dev = 6;
  old.local_ino = 7;
  old.local_mtime_ns = 8;
  // The one existing row reads back with all ten values and no tag.
  EXPECT_EQ(rows_of(store), (std::vector<EntryRow>{old}));
  old.remote_etag = "\"1-2\"";
  ASSERT_TRUE(store.upsert_entry(old).ok());
  // The tag survives a reopen through a new store.
  EXPECT_EQ(rows_of(open_ok(path)), (std::vector<EntryRow>{old}));
  // The tag is kept with the TEXT storage class, not as a blob.
  EXPECT_EQ(RawDb(path).text("SELECT typeof(remote_etag) FROM entries"), "text");
}

// An upload noted before its PUT lasts until the path's row is written or removed, or the
// table is cleared; what the drive showed after it is kept with it.
TEST(StateStore, AnUploadNoteEndsWithItsRow) {
  TempDir dir;
  StateStore store = open_ok(dir.path() / "state.db");
  // Three notes begun; only the last one gets left values.
  ASSERT_TRUE(store.begin_upload("/Z/a.txt").ok());
  ASSERT_TRUE(store.begin_upload("/Z/d/b.txt").ok());
  ASSERT_TRUE(store.begin_upload("/Z/c.txt").ok());
  // Records the size, mtime and tag the drive showed after the upload.
  ASSERT_TRUE(store.note_upload_left("/Z/c.txt", 10, 20, std::string("W/\"a-b\"")).ok());
  auto loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok());
  std::map<std::string, UploadBegun> uploads;
  for (auto& u : loaded->uploads) uploads[u.path] = u;
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads.at("/Z/c.txt"), (UploadBegun{"/Z/c.txt", 10, 20, "W/\"a-b\""}));
  // A note that was only begun knows none of the three values.
  EXPECT_EQ(uploads.at("/Z/a.txt"), (UploadBegun{"/Z/a.txt", std::nullopt, std::nullopt, std::nullopt}));
  // Notes live in their own table; load_entries returns them beside the rows, never as rows.
  EXPECT_TRUE(rows_of(store).empty()) << "a note is no row";

  // Writing the row of a.txt ends its note.
  ASSERT_TRUE(store.upsert_entry(file_row("/Z/a.txt", 1, 2, 3, 4)).ok());
  // Removing /Z/d ends the note of /Z/d/b.txt below it, even though /Z/d itself has no row.
  ASSERT_TRUE(store.remove_entry("/Z/d").ok());
  loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok());
  // Only the note of c.txt, which neither a write nor a removal touched, is left.
  ASSERT_EQ(loaded->uploads.size(), 1u);
  EXPECT_EQ(loaded->uploads[0].path, "/Z/c.txt");
  // A clear drops the notes along with the rows.
  ASSERT_TRUE(store.clear_store().ok());
  loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->uploads.empty());
  // A note tied to the generation cleared since is refused.
  EXPECT_FALSE(store.begin_upload("/Z/a.txt", 0).ok());

  // An older note of the same path is begun afresh.
  ASSERT_TRUE(store.note_upload_left("/Z/b.txt", 10, 20).ok());
  // The earlier test of this generation refused a begun note; a begin without a generation is
  // still taken.
  ASSERT_TRUE(store.begin_upload("/Z/a.txt").ok());
  // b.txt already carries left values; beginning its upload again resets them to unknown, as the
  // map below checks.
  ASSERT_TRUE(store.begin_upload("/Z/b.txt").ok());
  loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok());
  uploads.clear();
  for (auto& u : loaded->uploads) uploads[u.path] = u;
  EXPECT_EQ(uploads, (std::map<std::string, UploadBegun>{{"/Z/a.txt", {"/Z/a.txt", std::nullopt, std::nullopt, std::nullopt}},
                                                         {"/Z/b.txt", {"/Z/b.txt", std::nullopt, std::nullopt, std::nullopt}}}));
  // The path's bytes are not valid UTF-8, so the note is refused.
  EXPECT_FALSE(store.begin_upload(std::string("/Z/\xFF.txt")).ok()) << "a path that is not UTF-8";
  loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok());
  // Still the two notes of a.txt and b.txt: the refused begin added nothing.
  EXPECT_EQ(loaded->uploads.size(), 2u) << "a refused note is not noted";
}

// The table of notes as an earlier version made it (with a rowid and an index for its key) is
// kept, and notes begin, keep what the drive showed and end there as in a new one.
TEST(StateStore, NotesOfAnEarlierTableOfUploadsWorkAsBefore) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE entries (path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL, remote_size INTEGER, "
             "remote_mtime INTEGER, local_size INTEGER, local_mtime INTEGER)");
    // The earlier table of uploads, an ordinary rowid table with a text primary key and no column
    // for the tag.
    raw.exec("CREATE TABLE uploads_begun (path TEXT PRIMARY KEY, left_size INTEGER, left_mtime INTEGER)");
    // A note left by the earlier version, with its size and mtime set.
    raw.exec("INSERT INTO uploads_begun VALUES ('/Z/old.txt', 3, 4)");
  }
  StateStore store = open_ok(path);
  ASSERT_TRUE(store.begin_upload("/Z/a.txt").ok());
  ASSERT_TRUE(store.begin_upload("/Z/b.txt").ok());
  ASSERT_TRUE(store.note_upload_left("/Z/b.txt", 10, 20, std::string("\"b-tag\"")).ok());
  // Ends the note of a.txt, which must work on the older table too.
  ASSERT_TRUE(store.upsert_entry(file_row("/Z/a.txt", 1, 2, 3, 4)).ok());
  auto loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  std::map<std::string, UploadBegun> uploads;
  for (auto& u : loaded->uploads) uploads[u.path] = u;
  // b.txt keeps all three left values; old.txt keeps its two and reads as having no tag.
  EXPECT_EQ(uploads, (std::map<std::string, UploadBegun>{{"/Z/b.txt", {"/Z/b.txt", 10, 20, "\"b-tag\""}},
                                                         {"/Z/old.txt", {"/Z/old.txt", 3, 4, std::nullopt}}}));
  // Kept with its rowid; only the column of the tag an upload left was added.
  EXPECT_EQ(RawDb(path).text("SELECT sql FROM sqlite_master WHERE name = 'uploads_begun'"),
            "CREATE TABLE uploads_begun (path TEXT PRIMARY KEY, left_size INTEGER, left_mtime INTEGER, left_etag TEXT)");
}

// A write refused halfway (here by a trigger another connection adds) is undone whole: a row
// and the end of its upload's note, or all the deletions of a removal, land together or not at
// all. The store then holds no lock, and its next write is committed, seen by other connections.
TEST(StateStore, AWriteRefusedHalfwayIsUndoneWholeAndHoldsNoLock) {
  // A trigger that refuses one delete, and the store write that will hit it partway through.
  struct Case {
    const char* name;
    const char* trigger;
    // Takes the store by const reference, as the store's writing methods are callable on a const
    // store.
    std::function<Status(const StateStore&)> write;
  };
  // The first trigger refuses deleting the note of /Z/new.txt, which the upsert has to do after
  // writing the row. The second refuses deleting the note of /Z/d/f.txt, which the removal of /Z/d
  // reaches after deleting rows.
  const std::vector<Case> cases = {
      {"a row whose upload's note cannot end",
       "CREATE TRIGGER refuse BEFORE DELETE ON uploads_begun WHEN OLD.path = '/Z/new.txt' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [](const StateStore& store) { return store.upsert_entry(file_row("/Z/new.txt", 5, 6, 7, 8)); }},
      {"a folder's removal whose last deletion is refused",
       "CREATE TRIGGER refuse BEFORE DELETE ON uploads_begun WHEN OLD.path = '/Z/d/f.txt' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [](const StateStore& store) { return store.remove_entry("/Z/d"); }},
  };
  // An empty set when the load fails, so a failed load shows up as a mismatch with the snapshot.
  auto uploads_of = [](const StateStore& store) {
    std::set<std::string> out;
    auto loaded = store.load_entries();
    if (loaded) {
      for (auto& u : loaded->uploads) out.insert(u.path);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / "state.db";
    StateStore store = open_ok(path);
    // A folder with one file row inside, plus notes for that file and for a new path, so both
    // writes have rows and notes to touch.
    ASSERT_TRUE(store.put_dir("/Z/d").ok());
    ASSERT_TRUE(store.upsert_entry(file_row("/Z/d/f.txt", 1, 2, 3, 4)).ok());
    ASSERT_TRUE(store.begin_upload("/Z/d/f.txt").ok());
    ASSERT_TRUE(store.begin_upload("/Z/new.txt").ok());
    // Snapshots taken before the trigger exists, to compare with after the refused write.
    const auto rows_before = paths_of(store);
    const auto uploads_before = uploads_of(store);

    RawDb raw(path);
    // The trigger is added by the other connection; the store meets it on its next write.
    raw.exec(c.trigger);
    // The trigger's RAISE(ABORT) makes the write fail.
    EXPECT_FALSE(c.write(store).ok());
    // Rows and notes are as they were, so whatever the write did before the refusal was rolled
    // back.
    EXPECT_EQ(paths_of(store), rows_before);
    EXPECT_EQ(uploads_of(store), uploads_before);
    // Another connection writes at once (a lock still held would have it wait, then fail).
    raw.exec("BEGIN IMMEDIATE");
    // BEGIN IMMEDIATE took the write lock at once and COMMIT released it; with a lock still held
    // by the store this would have waited the five-second busy timeout and then failed.
    raw.exec("COMMIT");
    // The store can still write after its failed write.
    ASSERT_TRUE(store.put_dir("/Z/after").ok());
    // The other connection sees the new row, so the write was committed and not left in an open
    // transaction.
    EXPECT_EQ(raw.text("SELECT count(*) FROM entries WHERE path = '/Z/after'"), "1");
  }
}

// A database made before the meta table existed opens with its rows and gets the table; what is
// kept there outlives a reopen and a clear of the rows.
TEST(StateStore, MetaValuesComeToOlderDatabasesAndOutliveAClear) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  {
    RawDb raw(path);
    // A first-version database with no meta table.
    raw.exec("CREATE TABLE entries (path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL, remote_size INTEGER,"
             " remote_mtime INTEGER, local_size INTEGER, local_mtime INTEGER)");
    raw.exec("INSERT INTO entries VALUES ('/Z/a', 0, 1, 2, 3, 4)");
  }
  {
    StateStore store = open_ok(path);
    EXPECT_EQ(rows_of(store).size(), 1u);
    // An unset key is a success holding an empty optional, not an error.
    auto none = store.meta_value("root_marker");
    ASSERT_TRUE(none.ok()) << none.error().debug();
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(store.set_meta_value("root_marker", "/home/ana/Tolvrane").ok());
    // Setting the same key twice keeps only the last value, as the reopen below shows.
    ASSERT_TRUE(store.set_meta_value("root_marker", "/home/ana/Drive").ok());
    // has_entries looks at the rows only, so it reports true here and false after the clear.
    auto any = store.has_entries();
    ASSERT_TRUE(any.ok());
    EXPECT_TRUE(*any);
    // The clear empties the rows but leaves meta alone.
    ASSERT_TRUE(store.clear_store().ok());
    any = store.has_entries();
    ASSERT_TRUE(any.ok());
    EXPECT_FALSE(*any);
  }
  // A new store on the file reads back the last value set before the clear.
  StateStore store = open_ok(path);
  auto kept = store.meta_value("root_marker");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, std::optional<std::string>("/home/ana/Drive"));
}

TEST(StateStore, ReopenKeepsRowsAndUpsertOverwritesEverything) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  {
    StateStore store = open_ok(path);
    // An untagged file row, later turned into a folder.
    ASSERT_TRUE(store.upsert_entry(file_row("/Z/f.txt", 10, 100, 11, 101)).ok());
    // This row carries a tag, so the later upsert must be seen to clear it.
    EntryRow tagged = file_row("/Z/g.txt", 20, 200, 21, 201);
    tagged.remote_etag = "\"g\"";
    ASSERT_TRUE(store.upsert_entry(tagged).ok());
    // The second upsert replaces every column, absent numbers becoming NULL.
    ASSERT_TRUE(store.upsert_entry(EntryRow{"/Z/g.txt", false, 22, std::nullopt, std::nullopt, 202}).ok());
    // A file row turned into a folder row loses its numbers.
    ASSERT_TRUE(store.put_dir("/Z/f.txt").ok());
    // A folder row written directly.
    ASSERT_TRUE(store.put_dir("/Z/d").ok());
  }
  StateStore store = open_ok(path);
  // In path order, matching the order rows_of sorts into.
  std::vector<EntryRow> expected = {
      EntryRow{"/Z/d", true, {}, {}, {}, {}},
      EntryRow{"/Z/f.txt", true, {}, {}, {}, {}},
      EntryRow{"/Z/g.txt", false, 22, std::nullopt, std::nullopt, 202},
  };
  EXPECT_EQ(rows_of(store), expected);
  RawDb raw(path);
  // typeof checks for real NULLs rather than zeros or empty text; the tag went too because the
  // second upsert of g.txt had none.
  EXPECT_EQ(raw.text("SELECT typeof(remote_mtime) || typeof(local_size) || typeof(remote_etag) FROM entries "
                     "WHERE path = '/Z/g.txt'"),
            "nullnullnull");
}

TEST(StateStore, ExtremeNumbersAndCaseDistinctPathsRoundTrip) {
  TempDir dir;
  StateStore store = open_ok(dir.path() / "state.db");
  // Two paths that differ only in case are separate keys. The third path mixes non-ASCII text with
  // quotes and SQL, which must come back unchanged and leave the table in place. The first row
  // holds the extremes of a 64-bit integer.
  std::vector<EntryRow> rows = {
      EntryRow{"/Z/Docs", false, INT64_MAX, INT64_MIN, 0, -1},
      EntryRow{"/Z/docs", false, 1, 2, 3, 4},
      EntryRow{"/Z/é ü 漢字 'quote\" ; DROP TABLE entries; --", false, 5, 6, 7, 8},
  };
  for (auto& row : rows) ASSERT_TRUE(store.upsert_entry(row).ok());
  // The vector is already in byte order ('D' before 'd', both before the UTF-8 lead byte of é),
  // which is the order rows_of sorts into.
  EXPECT_EQ(rows_of(store), rows);
}

TEST(StateStore, RemoveEntryTakesTheSubtreeOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string removed;
    std::set<std::string> left;
  };
  // SQLite's LIKE ignores ASCII case and treats _ and % as wildcards, so these cases pin removal
  // to the path itself plus exactly what lies below "path/". In the backslash cases the C++ text
  // "\\" is one backslash. Each case lists the rows written, the path removed and the paths that
  // must remain.
  const Case cases[] = {
      {"subtree but not a sibling with a longer name",
       {"/Z/a", "/Z/a/b", "/Z/a/b/c", "/Z/a/x", "/Z/ab", "/Z/ab/c", "/Z/a.txt"},
       "/Z/a",
       {"/Z/ab", "/Z/ab/c", "/Z/a.txt"}},
      {"underscore matches only itself", {"/Z/a_b", "/Z/a_b/c", "/Z/aXb", "/Z/aXb/c"}, "/Z/a_b", {"/Z/aXb", "/Z/aXb/c"}},
      {"percent matches only itself", {"/Z/100%", "/Z/100%/c", "/Z/100 x/c", "/Z/100/c"}, "/Z/100%", {"/Z/100 x/c", "/Z/100/c"}},
      {"backslash matches only itself",
       {"/Z/a\\b", "/Z/a\\b/c", "/Z/a\\\\b/c", "/Z/ab/c", "/Z/a\\%/c"},
       "/Z/a\\b",
       {"/Z/a\\\\b/c", "/Z/ab/c", "/Z/a\\%/c"}},
      {"backslash before a wildcard", {"/Z/a\\%", "/Z/a\\%/c", "/Z/a\\x/c", "/Z/a\\/c"}, "/Z/a\\%", {"/Z/a\\x/c", "/Z/a\\/c"}},
      {"letter case counts, as for the keys themselves",
       {"/Z/Docs", "/Z/Docs/x", "/Z/docs", "/Z/docs/x", "/Z/DOCS/y"},
       "/Z/Docs",
       {"/Z/docs", "/Z/docs/x", "/Z/DOCS/y"}},
      {"non-ASCII case is not ignored", {"/Z/É/x", "/Z/é/x"}, "/Z/é", {"/Z/É/x"}},
      {"a path that is not stored", {"/Z/a/b"}, "/Z/q", {"/Z/a/b"}},
  };
  // Each case gets a fresh database so leftover rows of one case cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StateStore store = open_ok(dir.path() / "state.db");
    // Every path, parents included, is written as a file row; the removal does not depend on which
    // rows are folders.
    for (auto& path : c.rows) ASSERT_TRUE(store.upsert_entry(file_row(path, 1, 2, 3, 4)).ok());
    ASSERT_TRUE(store.remove_entry(c.removed).ok());
    EXPECT_EQ(paths_of(store), c.left);
  }
}

TEST(StateStore, ClearEmptiesTheTableAndAdvancesTheGeneration) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  StateStore store = open_ok(path);
  // Clearing an already empty table succeeds.
  EXPECT_TRUE(store.clear_store().ok());  // on an empty table
  ASSERT_TRUE(store.put_dir("/Z/a").ok());
  ASSERT_TRUE(store.put_dir("/Z/b").ok());
  auto before = store.load_entries();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->rows.size(), 2u);
  ASSERT_TRUE(store.clear_store().ok());
  EXPECT_TRUE(rows_of(store).empty());
  auto after = store.load_entries();
  ASSERT_TRUE(after.ok());
  // Each clear moves the generation on, so a value loaded before a clear no longer matches.
  EXPECT_NE(after->generation, before->generation);
  // The store's own view of the generation agrees with what the latest load reported.
  EXPECT_EQ(after->generation, store.generation());
  // The file is emptied, not deleted.
  EXPECT_TRUE(fs::exists(path));
}

TEST(StateStore, WritesTiedToAnOldGenerationAreRefusedAndChangeNothing) {
  TempDir dir;
  StateStore store = open_ok(dir.path() / "state.db");
  ASSERT_TRUE(store.put_dir("/Z/old").ok());
  auto loaded = store.load_entries();
  ASSERT_TRUE(loaded.ok());
  // The generation a pass would have loaded and then tie its writes to.
  std::uint64_t generation = loaded->generation;

  // Writes of the same generation go through.
  ASSERT_TRUE(store.upsert_entry(file_row("/Z/kept", 1, 2, 3, 4), generation).ok());
  // While no clear has happened, writes tied to the loaded generation go through.
  ASSERT_TRUE(store.put_dir("/Z/dir", generation).ok());
  ASSERT_TRUE(store.remove_entry("/Z/dir", generation).ok());

  // Moves the generation on; every write tied to the old value is now stale.
  ASSERT_TRUE(store.clear_store().ok());
  // A write that gives no generation is never checked against one.
  ASSERT_TRUE(store.put_dir("/Z/new").ok());  // a write of the new era

  // All three kinds of write, tied to the stale generation.
  auto upsert = store.upsert_entry(file_row("/Z/stale", 1, 2, 3, 4), generation);
  auto put = store.put_dir("/Z/stale-dir", generation);
  auto remove = store.remove_entry("/Z/new", generation);
  // Each refusal is a State error that is_cleared_during_pass recognises as this refusal and not
  // as some other state error.
  for (const Status* status : {&upsert, &put, &remove}) {
    ASSERT_FALSE(status->ok());
    EXPECT_EQ(status->error().kind(), ErrorKind::State);
    EXPECT_TRUE(is_cleared_during_pass(status->error()));
  }
  // Only the new era's row remains: the stale upsert and put wrote nothing, and the stale removal
  // left /Z/new in place.
  EXPECT_EQ(paths_of(store), std::set<std::string>{"/Z/new"});
  // Writes without a generation, or with the current one, still work.
  EXPECT_TRUE(store.put_dir("/Z/later", store.generation()).ok());
  // An ordinary state error is not taken for the refusal.
  EXPECT_FALSE(is_cleared_during_pass(AppError::state("disk I/O error")));
  // The refusal is known by its cause: the same text written by anything else is not it.
  EXPECT_FALSE(is_cleared_during_pass(AppError::state(kClearedDuringPassText)));
}

TEST(StateStore, AWriteRacingAClearNeverLandsAfterIt) {
  // A pass keeps writing rows tied to the generation it loaded while another thread clears
  // the store: no row of that pass may survive the clear.
  TempDir dir;
  // One store shared by the writer thread and the clearing thread.
  StateStore store = open_ok(dir.path() / "state.db");
  // Twenty rounds give the writer and the clear different interleavings.
  for (int round = 0; round < 20; ++round) {
    // Reloaded each round, because every clear of the previous round has moved the generation on.
    std::uint64_t generation = store.load_entries()->generation;
    // Lets the main thread wait until the writer has begun before clearing.
    std::atomic<bool> started{false};
    std::atomic<int> accepted_after_clear{0};
    std::atomic<bool> cleared{false};
    std::thread writer([&] {
      for (int i = 0; i < 200; ++i) {
        started = true;
        // Read before the write starts: when it is true, the clear had already returned, so an
        // accepted write would be a row landing after it.
        bool was_cleared = cleared.load();
        auto status = store.upsert_entry(file_row("/Z/f" + std::to_string(i), i, i, i, i), generation);
        // Writes accepted while the clear runs are not counted here; the empty-table check below
        // still catches them if they survive.
        if (status.ok() && was_cleared) ++accepted_after_clear;
        // The first refusal ends the writer; it must be the cleared-during-pass refusal and not
        // some other error.
        if (!status.ok()) {
          EXPECT_TRUE(is_cleared_during_pass(status.error())) << status.error().debug();
          break;
        }
      }
    });
    while (!started) std::this_thread::yield();
    ASSERT_TRUE(store.clear_store().ok());
    // Set only once the clear has returned.
    cleared = true;
    writer.join();
    EXPECT_EQ(accepted_after_clear.load(), 0);
    // Anything accepted before the clear was swept away by it, and refused writes added nothing,
    // so the table is empty.
    EXPECT_TRUE(rows_of(store).empty()) << "round " << round;
  }
}

TEST(StateStore, SharedHandleAcrossThreads) {
  TempDir dir;
  StateStore store = open_ok(dir.path() / "state.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the store; the final count through the original shows the
    // copies write to the same database.
    threads.emplace_back([copy = store, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(copy.upsert_entry(file_row("/Z/t" + std::to_string(t) + "/" + std::to_string(i), i, i, i, i)).ok());
        EXPECT_TRUE(copy.load_entries().ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads times fifty distinct paths each: 200 rows.
  EXPECT_EQ(rows_of(store).size(), 200u);
}

TEST(StateStore, AFileThatIsNotADatabaseIsAStateError) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  {
    std::ofstream out(path, std::ios::binary);
    // Plain text where a database header would be.
    out << "this is not a database, just some text that is long enough to fill a header.........";
  }
  auto store = StateStore::open_store(path);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), ErrorKind::State);
  // SQLite's own message is carried as the error text.
  EXPECT_EQ(store.error().text(), "file is not a database");
  // A failed open leaves the bad file where it was.
  EXPECT_TRUE(fs::exists(path));  // nothing removed
}

TEST(StateStore, OpenFailuresAreStateErrors) {
  TempDir dir;
  // The parent "folder" is a file.
  fs::path blocker = dir.path() / "blocker";
  // A regular file stands where the open would need a folder.
  std::ofstream(blocker) << "x";
  auto under_file = StateStore::open_store(blocker / "sub" / "state.db");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().kind(), ErrorKind::State);
  // rfind at position 0 checks a prefix: the text must start with the folder-creation message
  // naming the folder "sub" under the file.
  EXPECT_EQ(under_file.error().text().rfind("création de " + (blocker / "sub").string() + " : ", 0), 0u)
      << under_file.error().text();

  // The path is a folder.
  auto folder = StateStore::open_store(dir.path());
  // Opening a folder as the database fails as a state error rather than in some other way.
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), ErrorKind::State);

  // A path that is not UTF-8.
  auto bad_name = StateStore::open_store(dir.path() / "st\xff.db");
  // The file name's bytes are not valid UTF-8, and the open is refused.
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().kind(), ErrorKind::State);
}

TEST(StateStore, RowsWithWrongStorageClassesAreRefusedWhole) {
  struct Case {
    const char* name;
    // Written through RawDb, past all of the store's checks.
    const char* insert;  // a row written behind the store's back
    // Whether load_entries must still succeed once this row is in the table.
    bool readable;
  };
  // SQLite's type affinity decides the outcomes: a TEXT column turns a number into text, an
  // INTEGER column turns digit text into an integer, and a blob, a fractional REAL or non-digit
  // text keeps its own storage class. A text primary key still accepts NULL. The cast keeps the
  // invalid bytes as TEXT.
  const Case cases[] = {
      {"path as NULL", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES (NULL, 0, 1, 2, 3, 4)", false},
      {"path as INTEGER is stored as TEXT", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES (42, 0, 1, 2, 3, 4)", true},
      {"path as BLOB", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES (x'2f5a2f61', 0, 1, 2, 3, 4)", false},
      {"path not UTF-8", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES (CAST(x'2f5aff' AS TEXT), 0, 1, 2, 3, 4)", false},
      {"is_dir as TEXT", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 'yes', 1, 2, 3, 4)", false},
      {"is_dir as REAL", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 1.5, 1, 2, 3, 4)", false},
      {"remote_size as REAL", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 0, 1.5, 2, 3, 4)", false},
      {"remote_mtime as TEXT", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 0, 1, 'soon', 3, 4)", false},
      {"local_size as BLOB", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 0, 1, 2, x'00', 4)", false},
      {"local_mtime as REAL", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 0, 1, 2, 3, 4.25)", false},
      {"is_dir of 2 reads as a folder", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 2, NULL, NULL, NULL, NULL)", true},
      {"remote_etag as BLOB", "INSERT INTO entries (path, is_dir, remote_etag) VALUES ('/Z/x', 0, x'22')", false},
      {"remote_etag given as a number is stored as TEXT", "INSERT INTO entries (path, is_dir, remote_etag) VALUES ('/Z/x', 0, 42)", true},
      {"numbers given as text digits are stored as INTEGER", "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 0, '7', 2, 3, 4)", true},
  };
  // A fresh database for each case, so one bad row never meets another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / "state.db";
    StateStore store = open_ok(path);
    // A good row next to the bad one shows that an unreadable row fails the whole load rather than
    // being skipped.
    ASSERT_TRUE(store.put_dir("/Z/good").ok());
    RawDb(path).exec(c.insert);
    auto loaded = store.load_entries();
    if (c.readable) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
      // Both the good row and the planted one are loaded.
      EXPECT_EQ(loaded->rows.size(), 2u);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().kind(), ErrorKind::State);
      // The message starts with the store's text for an unreadable row.
      EXPECT_EQ(loaded.error().message().rfind("Base d'état locale : ligne illisible", 0), 0u) << loaded.error().message();
    }
  }
  // is_dir 2 is a folder.
  TempDir dir;
  StateStore store = open_ok(dir.path() / "state.db");
  RawDb(dir.path() / "state.db").exec("INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/x', 2, NULL, NULL, NULL, NULL)");
  // Any nonzero is_dir, here 2, reads as a folder, with no numbers.
  EXPECT_EQ(rows_of(store), (std::vector<EntryRow>{EntryRow{"/Z/x", true, {}, {}, {}, {}}}));
}

TEST(StateStore, ARowItCouldNotReadBackIsNeverWritten) {
  // load_entries refuses the whole table when one path is not UTF-8: writing such a row would
  // make every later pass fail.
  TempDir dir;
  StateStore store = open_ok(dir.path() / "state.db");
  ASSERT_TRUE(store.put_dir("/Z/good").ok());
  // The path's bytes are not valid UTF-8.
  const std::string bad = "/Z/caf\xe9";
  // Both ways of writing a row refuse the path with a State error.
  for (const auto& status : {store.upsert_entry(file_row(bad, 1, 2, 3, 4)), store.put_dir(bad)}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::State);
  }
  // Nothing was written, and the good row is still there.
  EXPECT_EQ(paths_of(store), (std::set<std::string>{"/Z/good"}));
}

TEST(StateStore, ABusyDatabaseFailsAfterTheTimeOutWithAStateError) {
  TempDir dir;
  fs::path path = dir.path() / "state.db";
  // The wait of the real time-out, shortened: the test shows that the store waits it out, then fails.
  const auto timeout = std::chrono::milliseconds(400);
  // The short timeout keeps the test quick.
  StateStore store = open_ok(path, StoreOptions{timeout});
  RawDb other(path);
  // BEGIN IMMEDIATE takes the write lock at once, and the insert keeps the transaction open, so
  // the lock stays held.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime) VALUES ('/Z/held', 1, NULL, NULL, NULL, NULL)");
  auto started = std::chrono::steady_clock::now();
  // Blocks on the lock held by the other connection until the store's timeout runs out.
  auto status = store.put_dir("/Z/waiting");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::State);
  // SQLite's busy message is carried as the error text.
  EXPECT_EQ(status.error().text(), "database is locked");
  // The store waited at least nine tenths of its timeout before failing, leaving some slack for
  // the timing of the clocks.
  EXPECT_GE(waited, timeout * 9 / 10);
  // Releases the lock the other connection held.
  other.exec("ROLLBACK");
  // With the lock gone, the same write that failed now succeeds.
  EXPECT_TRUE(store.put_dir("/Z/waiting").ok());
}

}  // namespace
}  // namespace tolvrane

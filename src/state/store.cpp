#include "state/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <array>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "files.h"
#include "guarded.h"
#include "utf8.h"

namespace tolvrane {

namespace fs = std::filesystem;

namespace {

// The columns of `entries`, in the order of every statement that names them all. The first
// version's six make the table; the later ones are added, each by its own ALTER TABLE, on older
// databases too: their rows read NULL there, which means "not known" and plans as before.
enum class ColumnKind { Path, Flag, Number, Tag };
struct EntryColumn {
  const char* name;
  const char* type;
  bool first_version;
  ColumnKind kind;
  StoredNumber EntryRow::*number = nullptr;  // a Number's field
};
constexpr EntryColumn kEntryColumns[] = {
    {"path", "TEXT PRIMARY KEY", true, ColumnKind::Path},
    {"is_dir", "INTEGER NOT NULL", true, ColumnKind::Flag},
    {"remote_size", "INTEGER", true, ColumnKind::Number, &EntryRow::remote_size},
    {"remote_mtime", "INTEGER", true, ColumnKind::Number, &EntryRow::remote_mtime},
    {"local_size", "INTEGER", true, ColumnKind::Number, &EntryRow::local_size},
    {"local_mtime", "INTEGER", true, ColumnKind::Number, &EntryRow::local_mtime},
    {"local_seen_at", "INTEGER", false, ColumnKind::Number, &EntryRow::local_seen_at},
    {"local_dev", "INTEGER", false, ColumnKind::Number, &EntryRow::local_dev},
    {"local_ino", "INTEGER", false, ColumnKind::Number, &EntryRow::local_ino},
    {"local_mtime_ns", "INTEGER", false, ColumnKind::Number, &EntryRow::local_mtime_ns},
    {"remote_etag", "TEXT", false, ColumnKind::Tag},
};

struct AddedColumn {
  const char* name;
  const char* type;
};

// The statements over all the columns, written out once from the table.
struct EntrySql {
  std::string create;
  std::string select_all;
  std::string upsert;
  std::vector<AddedColumn> added;
};

const EntrySql& entry_sql() {
  static const EntrySql sql = [] {
    EntrySql out;
    std::string names, numbers, updates;
    std::string first_version;
    int index = 0;
    for (const EntryColumn& column : kEntryColumns) {
      ++index;
      const std::string name = column.name;
      if (index > 1) {
        names += ", ";
        numbers += ", ";
      }
      names += name;
      numbers += "?" + std::to_string(index);
      if (index > 1) updates += std::string(updates.empty() ? "" : ", ") + name + " = excluded." + name;
      if (column.first_version) {
        // Laid out as the first version wrote it: a database keeps its CREATE text.
        std::string line = "                " + name;
        line.append(name.size() < 14 ? 14 - name.size() : 1, ' ');
        first_version += (first_version.empty() ? "" : ",\n") + line + column.type;
      } else {
        out.added.push_back({column.name, column.type});
      }
    }
    out.create = "CREATE TABLE IF NOT EXISTS entries (\n" + first_version + "\n            )";
    out.select_all = "SELECT " + names + " FROM entries";
    out.upsert = "INSERT INTO entries (" + names + ") VALUES (" + numbers + ") ON CONFLICT(path) DO UPDATE SET " +
                 updates;
    return out;
  }();
  return sql;
}

// Keyed by its path alone (no rowid beside it): a note begun or ended then changes one b-tree,
// not a table and its index, which halves the pages each note writes to the WAL. A table made
// by an earlier version with a rowid is kept as it is; both read and write the same.
constexpr const char* kCreateUploads =
    "CREATE TABLE IF NOT EXISTS uploads_begun (\n"
    "                path        TEXT PRIMARY KEY,\n"
    "                left_size   INTEGER,\n"
    "                left_mtime  INTEGER,\n"
    "                left_etag   TEXT\n"
    "            ) WITHOUT ROWID";

constexpr const char* kSelectUploads = "SELECT path, left_size, left_mtime, left_etag FROM uploads_begun";
constexpr const char* kCountEntries = "SELECT count(*) FROM entries";

constexpr const char* kBeginUpload =
    "INSERT INTO uploads_begun (path, left_size, left_mtime, left_etag) VALUES (?1, NULL, NULL, NULL)\n"
    "             ON CONFLICT(path) DO UPDATE SET left_size = NULL, left_mtime = NULL, left_etag = NULL";
constexpr const char* kUploadLeft =
    "INSERT INTO uploads_begun (path, left_size, left_mtime, left_etag) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(path) DO UPDATE SET left_size = excluded.left_size, left_mtime = excluded.left_mtime,\n"
    "                                             left_etag = excluded.left_etag";
constexpr const char* kEndUpload = "DELETE FROM uploads_begun WHERE path = ?1";
constexpr const char* kEndUploadsBelow = "DELETE FROM uploads_begun WHERE path LIKE ?1 ESCAPE '\\'";

constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kAnyEntry = "SELECT 1 FROM entries LIMIT 1";

constexpr const char* kDeleteAll = "DELETE FROM entries";
constexpr const char* kDeleteAllUploads = "DELETE FROM uploads_begun";
constexpr const char* kRowWritesSync = "PRAGMA synchronous = NORMAL";
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kDurableSync = "PRAGMA synchronous = FULL";
constexpr const char* kDeleteExact = "DELETE FROM entries WHERE path = ?1";
constexpr const char* kDeleteBelow = "DELETE FROM entries WHERE path LIKE ?1 ESCAPE '\\'";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

AppError sqlite_error(sqlite3* db) { return from_sqlite_error(sqlite3_errmsg(db)); }

Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite_error(db);
  }
  return Stmt(raw);
}

// Runs a statement whose parameters are bound; it must yield no rows.
Status run_to_end(sqlite3* db, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return {};
  if (rc == SQLITE_ROW) return from_sqlite_error("la requête a renvoyé des lignes inattendues");
  return sqlite_error(db);
}

Status bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return sqlite_error(db);
  }
  return {};
}

Status bind_number(sqlite3* db, sqlite3_stmt* stmt, int index, const std::optional<std::int64_t>& value) {
  int rc = value ? sqlite3_bind_int64(stmt, index, *value) : sqlite3_bind_null(stmt, index);
  if (rc != SQLITE_OK) return sqlite_error(db);
  return {};
}

// A statement's parameter: a text, a number, or NULL for none.
using Param = std::variant<std::monostate, std::int64_t, std::string_view>;
Param number(const std::optional<std::int64_t>& value) { return value ? Param(*value) : Param(std::monostate{}); }
Param text_or_null(const std::optional<std::string>& value) {
  return value ? Param(std::string_view(*value)) : Param(std::monostate{});
}

// Binds ?1, ?2, ... in order.
Status bind_all(sqlite3* db, sqlite3_stmt* stmt, std::span<const Param> params) {
  int index = 0;
  for (const Param& param : params) {
    ++index;
    if (const auto* text = std::get_if<std::string_view>(&param)) {
      TOLVRANE_TRY(bind_text(db, stmt, index, *text));
    } else if (const auto* value = std::get_if<std::int64_t>(&param)) {
      TOLVRANE_TRY(bind_number(db, stmt, index, *value));
    } else if (sqlite3_bind_null(stmt, index) != SQLITE_OK) {
      return sqlite_error(db);
    }
  }
  return {};
}

// Binds and runs a statement that yields no rows.
Status run_with(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<Param> params) {
  TOLVRANE_TRY(bind_all(db, stmt, params));
  return run_to_end(db, stmt);
}

Status execute(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  return run_with(db, stmt->get(), params);
}

Status execute(sqlite3* db, const char* sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  return run_to_end(db, stmt->get());
}

// A PRAGMA that answers with the value it set: the answer is not needed.
Status set_reporting_pragma(sqlite3* db, const char* sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  int rc = sqlite3_step(stmt->get());
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return sqlite_error(db);
  return {};
}

// The statements of every file a pass records are kept prepared by their connection: preparing
// them anew for each file took about a third of the time a row and its upload's note cost. All
// the others are still prepared where they are used.
enum class Kept : std::size_t { Upsert, EndUpload, BeginUpload, BeginWrite, Commit, Count };
const char* kept_sql(Kept which) {
  switch (which) {
    case Kept::Upsert: return entry_sql().upsert.c_str();
    case Kept::EndUpload: return kEndUpload;
    case Kept::BeginUpload: return kBeginUpload;
    case Kept::BeginWrite: return kBeginWrite;
    case Kept::Commit:
    case Kept::Count: break;
  }
  return kCommit;
}

using KeptStatements = std::array<Stmt, static_cast<std::size_t>(Kept::Count)>;

// One use of a kept statement: reset, its parameters cleared, when the use ends, so that it
// holds no lock and no value between uses.
class KeptUse {
 public:
  explicit KeptUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  KeptUse(KeptUse&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  KeptUse& operator=(KeptUse&&) = delete;
  KeptUse(const KeptUse&) = delete;
  KeptUse& operator=(const KeptUse&) = delete;
  ~KeptUse() {
    if (stmt_ == nullptr) return;
    (void)sqlite3_reset(stmt_);
    (void)sqlite3_clear_bindings(stmt_);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

Result<KeptUse> use_kept(sqlite3* db, KeptStatements& kept, Kept which) {
  Stmt& slot = kept[static_cast<std::size_t>(which)];
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, kept_sql(which), -1, SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return sqlite_error(db);
    }
    slot.reset(raw);
  }
  return KeptUse(slot.get());
}

Status run_kept(sqlite3* db, KeptStatements& kept, Kept which, std::initializer_list<Param> params = {}) {
  auto use = use_kept(db, kept, which);
  if (!use) return std::move(use).error();
  return run_with(db, use->get(), params);
}

// Several statements as one commit: each autocommit statement is a write transaction of its own
// (locks, a WAL frame for every page it changed), and the statements of one write belong together.
// Rolled back unless commit() succeeded.
class WriteTransaction {
 public:
  WriteTransaction(sqlite3* db, KeptStatements& kept) : db_(db), kept_(kept) {}
  ~WriteTransaction() {
    if (open_) (void)execute(db_, kRollback);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  Status begin() {
    TOLVRANE_TRY(run_kept(db_, kept_, Kept::BeginWrite));
    open_ = true;
    return {};
  }
  Status commit() {
    TOLVRANE_TRY(run_kept(db_, kept_, Kept::Commit));
    open_ = false;
    return {};
  }

 private:
  sqlite3* db_;
  KeptStatements& kept_;
  bool open_ = false;
};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

AppError unreadable_row(int column, int type) {
  return from_sqlite_error(std::string("ligne illisible : colonne ") + kEntryColumns[column].name + " de type " +
                           storage_class_name(type));
}

// One row, read strictly: every column must have the storage class its meaning needs.
Result<EntryRow> map_entry_row(sqlite3_stmt* stmt) {
  EntryRow row;
  for (int column = 0; column < static_cast<int>(std::size(kEntryColumns)); ++column) {
    const EntryColumn& c = kEntryColumns[column];
    const int type = sqlite3_column_type(stmt, column);
    switch (c.kind) {
      case ColumnKind::Path: {
        if (type != SQLITE_TEXT) return unreadable_row(column, type);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        std::string_view path(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        if (!utf8::valid(path)) {
          return from_sqlite_error("ligne illisible : colonne path qui n'est pas de l'UTF-8 valide");
        }
        row.path = std::string(path);
        break;
      }
      case ColumnKind::Flag:
        if (type != SQLITE_INTEGER) return unreadable_row(column, type);
        row.is_dir = sqlite3_column_int64(stmt, column) != 0;
        break;
      case ColumnKind::Number:
        if (type == SQLITE_NULL) break;
        if (type != SQLITE_INTEGER) return unreadable_row(column, type);
        row.*c.number = sqlite3_column_int64(stmt, column);
        break;
      case ColumnKind::Tag:
        if (type == SQLITE_TEXT) {
          const auto* tag = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
          row.remote_etag.emplace(tag == nullptr ? "" : tag, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        } else if (type != SQLITE_NULL) {
          return unreadable_row(column, type);
        }
        break;
    }
  }
  return row;
}

Result<UploadBegun> map_upload_row(sqlite3_stmt* stmt) {
  UploadBegun upload;
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return from_sqlite_error("ligne illisible : envoi sans chemin");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  upload.path.assign(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  std::optional<std::int64_t>* numbers[] = {&upload.left_size, &upload.left_mtime};
  for (int i = 0; i < 2; ++i) {
    const int type = sqlite3_column_type(stmt, i + 1);
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_INTEGER) return from_sqlite_error("ligne illisible : envoi de type " + std::string(storage_class_name(type)));
    *numbers[i] = sqlite3_column_int64(stmt, i + 1);
  }
  const int type = sqlite3_column_type(stmt, 3);
  if (type == SQLITE_TEXT) {
    const auto* tag = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    upload.left_etag.emplace(tag == nullptr ? "" : tag, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3)));
  } else if (type != SQLITE_NULL) {
    return from_sqlite_error("ligne illisible : envoi de type " + std::string(storage_class_name(type)));
  }
  return upload;
}

// Adds the columns an older database lacks; its rows get NULL there.
Status add_missing_columns(sqlite3* db, const char* table, std::span<const AddedColumn> columns) {
  auto info = prepare(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  if (!info) return std::move(info).error();
  std::vector<std::string> present;
  int rc = 0;
  while ((rc = sqlite3_step(info->get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 1));
    if (name != nullptr) present.emplace_back(name);
  }
  if (rc != SQLITE_DONE) return sqlite_error(db);
  for (const AddedColumn& column : columns) {
    if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
    TOLVRANE_TRY(execute(
        db, (std::string("ALTER TABLE ") + table + " ADD COLUMN " + column.name + " " + column.type).c_str()));
  }
  return {};
}

Status migrate_entries(sqlite3* db) {
  return add_missing_columns(db, "entries", entry_sql().added);
}

// Notes written by a version that kept no entity tag of what an upload left get none.
constexpr AddedColumn kAddedUploadColumns[] = {{"left_etag", "TEXT"}};
Status migrate_uploads(sqlite3* db) {
  return add_missing_columns(db, "uploads_begun", kAddedUploadColumns);
}

// The LIKE pattern of every path below `path`: \, % and _ match only themselves.
std::string below_pattern(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += "/%";
  return out;
}

// The database and its journals are the user's alone. SQLite creates a database with the umask's
// mode and gives its journals the database's mode, so the file is made first, 0600 exactly; older,
// wider ones are narrowed. Failures are left to the open, which reports them in its own words.
void make_database_private(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode);
  if (fd >= 0) {
    (void)::fchmod(fd, files::kPrivateFileMode);
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = path.native() + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)files::narrow_to_owner(file);
  }
}

}  // namespace

struct Connection {
  Db db;
  // Advanced by every clear: writes tied to an older generation are refused.
  std::uint64_t generation = 0;
  // Finalized before the database closes (members go in reverse order).
  KeptStatements kept{};
};

struct StoreImpl {
  explicit StoreImpl(Db db) : connection(Connection{std::move(db), 0, {}}, "state db lock poisoned") {}
  Guarded<Connection> connection;
};

namespace {

Status check_generation(const Connection& conn, const std::optional<std::uint64_t>& generation) {
  if (generation && *generation != conn.generation) return AppError::cleared_during_pass();
  return {};
}

}  // namespace

bool is_cleared_during_pass(const AppError& error) {
  return error.cleared_during_pass_cause();
}

Result<StateStore> StateStore::open_store(const fs::path& path, StoreOptions options) {
  if (path.has_parent_path()) {
    Status made = files::make_private_folder(path.parent_path());
    if (!made.ok()) return AppError::state(made.error().text());
  }
  if (!utf8::valid(path.native())) return AppError::state("chemin de la base qui n'est pas de l'UTF-8 valide : " + path.string());
  make_database_private(path);

  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return from_sqlite_error(sqlite3_errstr(rc));
    return sqlite_error(db.get());
  }
  sqlite3_extended_result_codes(db.get(), 1);
  if (sqlite3_busy_timeout(db.get(), static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
    return sqlite_error(db.get());
  }

  // The mode SQLite reports back is not checked: a database that keeps another mode still works.
  TOLVRANE_TRY(set_reporting_pragma(db.get(), "PRAGMA journal_mode = WAL"));
  // Row writes do not wait for the disk (NORMAL: in WAL mode a commit is durable at the next
  // checkpoint, and a power cut may undo the last few). A row lost so is harmless: the next pass
  // finds the file on both sides without its row and compares the contents, which records the
  // row again when they agree. Waiting for the disk at every row made a pass of small files cost
  // one disk sync per file more. What must not be undone, emptying the table, syncs itself (see
  // clear_store). Pinned, as a build of SQLite may default to another level.
  TOLVRANE_TRY(execute(db.get(), kRowWritesSync));
  // The WAL is copied into the database, with a disk sync before and after, once it holds this
  // many pages. A recorded upload writes six (its note, then its row and the note's end) where a
  // row alone wrote two: at SQLite's default of 1000 those syncs came three times as often per
  // file. At 3000 they come once every five hundred or so files again, and a power cut may undo
  // no more files' rows than before (a WAL of about 12 MB at most).
  TOLVRANE_TRY(set_reporting_pragma(db.get(), "PRAGMA wal_autocheckpoint = 3000"));
  // Deliberate, on every connection: paths are keys compared byte for byte, and a Linux folder may
  // hold "Docs" and "docs" side by side: the LIKEs of remove_entry must not take the rows (and begun
  // uploads) of a sibling that differs only in case (SQLite's LIKE folds ASCII case by default).
  TOLVRANE_TRY(execute(db.get(), "PRAGMA case_sensitive_like = ON"));
  TOLVRANE_TRY(execute(db.get(), entry_sql().create.c_str()));
  TOLVRANE_TRY(migrate_entries(db.get()));
  TOLVRANE_TRY(execute(db.get(), kCreateUploads));
  TOLVRANE_TRY(migrate_uploads(db.get()));
  TOLVRANE_TRY(execute(db.get(), kCreateMeta));
  return StateStore(std::make_shared<StoreImpl>(std::move(db)));
}

namespace {

// A scan needs few pages at once: while the rows are read the connection's page cache is held
// this small, or every page of the table would stay cached beside the rows the caller builds
// from them, through the whole pass. The size it had comes back after.
class SmallCacheWhileScanning {
 public:
  explicit SmallCacheWhileScanning(sqlite3* db) : db_(db) {
    auto stmt = prepare(db_, "PRAGMA cache_size");
    if (stmt && sqlite3_step(stmt->get()) == SQLITE_ROW) {
      saved_ = sqlite3_column_int64(stmt->get(), 0);
      if (!execute(db_, "PRAGMA cache_size = 16").ok()) saved_.reset();
    }
  }
  ~SmallCacheWhileScanning() {
    if (saved_) (void)execute(db_, ("PRAGMA cache_size = " + std::to_string(*saved_)).c_str());
  }
  SmallCacheWhileScanning(const SmallCacheWhileScanning&) = delete;
  SmallCacheWhileScanning& operator=(const SmallCacheWhileScanning&) = delete;

 private:
  sqlite3* db_;
  std::optional<sqlite3_int64> saved_;
};

}  // namespace

Result<LoadedEntries> StateStore::load_entries() const {
  // Sized first: growing the vector row by row moved every row read so far at each doubling,
  // which cost a pass with nothing to do more than reading the rows did.
  struct Kept : EntrySink {
    std::vector<EntryRow> rows;
    void expect(std::size_t count) override { rows.reserve(count); }
    void take(EntryRow&& row) override { rows.push_back(std::move(row)); }
  } kept;
  auto out = load_entries(kept);
  if (out.ok()) out->rows = std::move(kept.rows);
  return out;
}

Result<LoadedEntries> StateStore::load_entries(EntrySink& sink) const {
  auto conn = impl_->connection.lock();
  sqlite3* db = conn->db.get();
  SmallCacheWhileScanning small_cache(db);
  auto stmt = prepare(db, entry_sql().select_all.c_str());
  if (!stmt) return std::move(stmt).error();
  LoadedEntries out;
  out.generation = conn->generation;
  {
    auto count = prepare(db, kCountEntries);
    if (!count) return std::move(count).error();
    if (sqlite3_step(count->get()) == SQLITE_ROW) {
      sink.expect(static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count->get(), 0))));
    }
  }
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(db);
    auto row = map_entry_row(stmt->get());
    if (!row) return std::move(row).error();
    sink.take(std::move(row).value());
  }
  auto uploads = prepare(db, kSelectUploads);
  if (!uploads) return std::move(uploads).error();
  for (;;) {
    int rc = sqlite3_step(uploads->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(db);
    auto upload = map_upload_row(uploads->get());
    if (!upload) return std::move(upload).error();
    out.uploads.push_back(std::move(upload).value());
  }
  return out;
}

Status StateStore::upsert_entry(const EntryRow& row, std::optional<std::uint64_t> generation) const {
  // load_entries refuses a table holding a path that is not UTF-8, so such a row is never written.
  if (!utf8::valid(row.path)) return from_sqlite_error("chemin qui n'est pas de l'UTF-8 valide, ligne non écrite");
  auto conn = impl_->connection.lock();
  TOLVRANE_TRY(check_generation(*conn, generation));
  sqlite3* db = conn->db.get();
  // Declared first, so that the statements below are reset before a rollback.
  WriteTransaction write(db, conn->kept);
  auto stmt = use_kept(db, conn->kept, Kept::Upsert);
  if (!stmt) return std::move(stmt).error();
  auto end = use_kept(db, conn->kept, Kept::EndUpload);
  if (!end) return std::move(end).error();
  sqlite3_stmt* s = stmt->get();
  std::array<Param, std::size(kEntryColumns)> values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const EntryColumn& column = kEntryColumns[i];
    switch (column.kind) {
      case ColumnKind::Path: values[i] = std::string_view(row.path); break;
      case ColumnKind::Flag: values[i] = std::int64_t{row.is_dir ? 1 : 0}; break;
      case ColumnKind::Number: values[i] = number(row.*column.number); break;
      case ColumnKind::Tag: values[i] = text_or_null(row.remote_etag); break;
    }
  }
  TOLVRANE_TRY(bind_all(db, s, values));
  TOLVRANE_TRY(bind_all(db, end->get(), {{Param(std::string_view(row.path))}}));
  // The row says where both sides stand now: any upload of the path noted before is over, in the
  // same commit, so that no kill leaves the row without the note's end or the other way round.
  TOLVRANE_TRY(write.begin());
  TOLVRANE_TRY(run_to_end(db, s));
  TOLVRANE_TRY(run_to_end(db, end->get()));
  return write.commit();
}

Status StateStore::begin_upload(std::string_view path, std::optional<std::uint64_t> generation) const {
  if (!utf8::valid(path)) return from_sqlite_error("chemin qui n'est pas de l'UTF-8 valide, ligne non écrite");
  auto conn = impl_->connection.lock();
  TOLVRANE_TRY(check_generation(*conn, generation));
  sqlite3* db = conn->db.get();
  return run_kept(db, conn->kept, Kept::BeginUpload, {path});
}

Status StateStore::note_upload_left(std::string_view path, std::optional<std::int64_t> size,
                                    std::optional<std::int64_t> mtime, const std::optional<std::string>& etag,
                                    std::optional<std::uint64_t> generation) const {
  if (!utf8::valid(path)) return from_sqlite_error("chemin qui n'est pas de l'UTF-8 valide, ligne non écrite");
  auto conn = impl_->connection.lock();
  TOLVRANE_TRY(check_generation(*conn, generation));
  sqlite3* db = conn->db.get();
  return execute(db, kUploadLeft, {path, number(size), number(mtime), text_or_null(etag)});
}

Status StateStore::end_upload(std::string_view path, std::optional<std::uint64_t> generation) const {
  auto conn = impl_->connection.lock();
  TOLVRANE_TRY(check_generation(*conn, generation));
  sqlite3* db = conn->db.get();
  return run_kept(db, conn->kept, Kept::EndUpload, {path});
}

Status StateStore::put_dir(std::string_view path, std::optional<std::uint64_t> generation) const {
  EntryRow row;
  row.path = std::string(path);
  row.is_dir = true;
  return upsert_entry(row, generation);
}

Status StateStore::remove_entry(std::string_view path, std::optional<std::uint64_t> generation) const {
  auto conn = impl_->connection.lock();
  TOLVRANE_TRY(check_generation(*conn, generation));
  sqlite3* db = conn->db.get();
  WriteTransaction write(db, conn->kept);
  TOLVRANE_TRY(write.begin());
  const std::string below = below_pattern(path);
  TOLVRANE_TRY(execute(db, kDeleteExact, {path}));
  TOLVRANE_TRY(execute(db, kDeleteBelow, {std::string_view(below)}));
  TOLVRANE_TRY(execute(db, kEndUpload, {path}));
  TOLVRANE_TRY(execute(db, kEndUploadsBelow, {std::string_view(below)}));
  return write.commit();
}

Status StateStore::clear_store() const {
  auto conn = impl_->connection.lock();
  sqlite3* db = conn->db.get();
  // Advanced first: even when the deletion fails, a pass that read the old rows must stop writing.
  // (The generation lives in memory only: no pass outlives the process.)
  ++conn->generation;
  // The emptied table reaches the disk before this returns (FULL for this one commit, which also
  // syncs every row write before it): undone by a power cut, it would bring back the rows of the
  // previous folder, zone or server, already replaced in settings.json, and the next pass would
  // read every file they name that is missing from the new folder as deleted by the user.
  // The rows and the notes of uploads begun go in one commit: one disk sync, and no kill between
  // two commits leaves a note of the old folder for a file of the same name in the new one.
  TOLVRANE_TRY(execute(db, kDurableSync));
  Status deleted;
  {
    WriteTransaction write(db, conn->kept);
    deleted = write.begin();
    if (deleted.ok()) deleted = execute(db, kDeleteAll);
    if (deleted.ok()) deleted = execute(db, kDeleteAllUploads);
    if (deleted.ok()) deleted = write.commit();
  }
  // Back to row writes without a sync each; should that fail, writes stay synced (slower, sound).
  (void)execute(db, kRowWritesSync);
  return deleted;
}

std::uint64_t StateStore::generation() const {
  auto conn = impl_->connection.lock();
  return conn->generation;
}

Result<bool> StateStore::has_entries() const {
  auto conn = impl_->connection.lock();
  sqlite3* db = conn->db.get();
  auto stmt = prepare(db, kAnyEntry);
  if (!stmt) return std::move(stmt).error();
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db);
}

Result<std::optional<std::string>> StateStore::meta_value(std::string_view key) const {
  auto conn = impl_->connection.lock();
  sqlite3* db = conn->db.get();
  auto stmt = prepare(db, kSelectMeta);
  if (!stmt) return std::move(stmt).error();
  TOLVRANE_TRY(bind_text(db, stmt->get(), 1, key));
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return sqlite_error(db);
  if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) return from_sqlite_error("ligne illisible : table meta");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  return std::optional<std::string>(
      std::string(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0))));
}

Status StateStore::set_meta_value(std::string_view key, std::string_view value) const {
  auto conn = impl_->connection.lock();
  sqlite3* db = conn->db.get();
  return execute(db, kUpsertMeta, {key, value});
}

}  // namespace tolvrane

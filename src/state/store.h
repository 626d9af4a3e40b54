#pragma once
// The state database (state.db): for every synchronised path, both sides' sizes and times at
// the last agreement. One connection behind one mutex, shared by every copy of the handle.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "state/entry_row.h"

namespace tolvrane {

struct StoreImpl;

// Whether `error` is the refusal of a write tied to a generation that a clear_store has since
// ended (AppError::cleared_during_pass; its text is kClearedDuringPassText).
bool is_cleared_during_pass(const AppError& error);

// Every row, and the generation the rows were read at.
struct LoadedEntries {
  std::vector<EntryRow> rows;
  std::vector<UploadBegun> uploads;
  std::uint64_t generation = 0;
};

// Takes the rows one by one as they are read, so that a large table is never held twice (as the
// rows read and again as the caller's own view of them).
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // The number of rows about to come, before the first.
  virtual void expect(std::size_t count) { (void)count; }
  virtual void take(EntryRow&& row) = 0;
};

// How long a statement that meets another connection's lock on the file retries before it fails
// with a `state` error ("database is locked"). It blocks the calling thread all that time.
inline constexpr std::chrono::milliseconds kStoreBusyTimeout{5000};

struct StoreOptions {
  // Tests give a shorter wait so as not to sit through the real one.
  std::chrono::milliseconds busy_timeout = kStoreBusyTimeout;
};

class StateStore {
 public:
  static Result<StateStore> open_store(const std::filesystem::path& path, StoreOptions options = {});

  Result<LoadedEntries> load_entries() const;
  // The same, every row handed to `sink` rather than kept in the result's `rows`. On a failure
  // the sink may have taken some rows already.
  Result<LoadedEntries> load_entries(EntrySink& sink) const;
  // Writes may be tied to a generation: after a clear_store has advanced it, such a write is
  // refused with a `state` error and changes nothing.
  Status upsert_entry(const EntryRow& row, std::optional<std::uint64_t> generation = std::nullopt) const;
  Status put_dir(std::string_view path, std::optional<std::uint64_t> generation = std::nullopt) const;
  // Notes, before its PUT, that this device is sending `path`; writing the path's row (or removing
  // it) ends the note.
  Status begin_upload(std::string_view path, std::optional<std::uint64_t> generation = std::nullopt) const;
  // Keeps the note of an upload whose file changed (or went) while it was sent, with what the
  // drive showed after it: size, time and entity tag.
  Status note_upload_left(std::string_view path, std::optional<std::int64_t> size, std::optional<std::int64_t> mtime,
                          const std::optional<std::string>& etag = std::nullopt,
                          std::optional<std::uint64_t> generation = std::nullopt) const;
  // Ends the note of an upload of `path` without writing its row.
  Status end_upload(std::string_view path, std::optional<std::uint64_t> generation = std::nullopt) const;
  // Removes the row of `path` and every row below it.
  Status remove_entry(std::string_view path, std::optional<std::uint64_t> generation = std::nullopt) const;
  Status clear_store() const;
  // The current generation (advanced by every clear_store).
  std::uint64_t generation() const;
  // Whether the table holds any row.
  Result<bool> has_entries() const;

  // Small facts the engine keeps beside the rows (the table `meta`, made when missing in an
  // older database), one text per key. clear_store leaves them. None when never written.
  Result<std::optional<std::string>> meta_value(std::string_view key) const;
  Status set_meta_value(std::string_view key, std::string_view value) const;

 private:
  explicit StateStore(std::shared_ptr<StoreImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<StoreImpl> impl_;
};

}  // namespace tolvrane

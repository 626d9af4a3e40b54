#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tolvrane {

// One row of the table `entries`: what both sides looked like at the last agreement.
struct EntryRow {
  std::string path;
  bool is_dir = false;
  std::optional<std::int64_t> remote_size;
  std::optional<std::int64_t> remote_mtime;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;
  // When the local side above was read (whole seconds, taken just before, on the clock of the
  // file system the file lies on, as its own times): a local time at or past it may hide an edit
  // made in that same second. Absent in rows of older versions.
  std::optional<std::int64_t> local_seen_at;
  // The nanoseconds of the local time above: an edit saved later in the same second changes them.
  std::optional<std::int64_t> local_mtime_ns;
  // Which file the local side was (st_dev, st_ino as stored bits), to tell a rename of that very
  // file from another file given its size and time. Absent when not known.
  std::optional<std::int64_t> local_dev;
  std::optional<std::int64_t> local_ino;
  // The drive's entity tag of the file as recorded (verbatim), which tells apart a same-size edit
  // within the recorded second. Absent when the server gave none, and in rows of older versions.
  std::optional<std::string> remote_etag;

  EntryRow() = default;
  EntryRow(std::string path_, bool is_dir_, std::optional<std::int64_t> remote_size_,
           std::optional<std::int64_t> remote_mtime_, std::optional<std::int64_t> local_size_,
           std::optional<std::int64_t> local_mtime_)
      : path(std::move(path_)), is_dir(is_dir_), remote_size(remote_size_), remote_mtime(remote_mtime_),
        local_size(local_size_), local_mtime(local_mtime_) {}

  bool operator==(const EntryRow&) const = default;
};

// An upload this device began (recorded before its PUT) whose row was not written since. When
// the file changed (or went) while it was sent, `left_size`/`left_mtime`/`left_etag` hold what the
// drive showed after that PUT, so the next pass can tell the drive's file is still what the upload
// left there.
struct UploadBegun {
  std::string path;
  std::optional<std::int64_t> left_size;
  std::optional<std::int64_t> left_mtime;
  std::optional<std::string> left_etag;  // absent when the server gave none, and in older notes

  bool operator==(const UploadBegun&) const = default;
};

}  // namespace tolvrane

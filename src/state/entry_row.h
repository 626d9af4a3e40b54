#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tolvrane {

// A whole number that may be absent, in 8 bytes where std::optional<std::int64_t> takes 16: a pass
// holds eight of them for every row it reads. It reads and writes as that optional does. The one
// value it cannot hold, the smallest int64, stands for none; no size, time or file identity the
// engine records is that (a stored one would read as unknown, which counts as changed).
class StoredNumber {
 public:
  constexpr StoredNumber() noexcept = default;
  constexpr StoredNumber(std::nullopt_t) noexcept {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  constexpr StoredNumber(T value) noexcept : value_(static_cast<std::int64_t>(value)) {}
  constexpr StoredNumber(const std::optional<std::int64_t>& value) noexcept : value_(value ? *value : kNone) {}

  constexpr operator std::optional<std::int64_t>() const noexcept {
    return has_value() ? std::optional<std::int64_t>(value_) : std::nullopt;
  }
  constexpr bool has_value() const noexcept { return value_ != kNone; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr const std::int64_t& operator*() const noexcept { return value_; }
  constexpr std::int64_t& operator*() noexcept { return value_; }
  constexpr std::int64_t value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  constexpr std::int64_t value_or(std::int64_t other) const noexcept { return has_value() ? value_ : other; }
  constexpr void reset() noexcept { value_ = kNone; }
  constexpr std::int64_t& emplace(std::int64_t value) noexcept { return value_ = value; }

  friend constexpr bool operator==(const StoredNumber&, const StoredNumber&) noexcept = default;
  friend constexpr bool operator==(const StoredNumber& a, const std::optional<std::int64_t>& b) noexcept {
    return a == StoredNumber(b);
  }
  friend constexpr bool operator==(const StoredNumber& a, std::nullopt_t) noexcept { return !a.has_value(); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  friend constexpr bool operator==(const StoredNumber& a, T b) noexcept {
    return a.has_value() && a.value_ == static_cast<std::int64_t>(b);
  }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::int64_t value_ = kNone;
};

static_assert(sizeof(StoredNumber) == sizeof(std::int64_t));

// One row of the table `entries`: what both sides looked like at the last agreement.
struct EntryRow {
  std::string path;
  bool is_dir = false;
  StoredNumber remote_size;
  StoredNumber remote_mtime;
  StoredNumber local_size;
  StoredNumber local_mtime;
  // When the local side above was read (whole seconds, taken just before, on the clock of the
  // file system the file lies on, as its own times): a local time at or past it may hide an edit
  // made in that same second. Absent in rows of older versions.
  StoredNumber local_seen_at;
  // The nanoseconds of the local time above: an edit saved later in the same second changes them.
  StoredNumber local_mtime_ns;
  // Which file the local side was (st_dev, st_ino as stored bits), to tell a rename of that very
  // file from another file given its size and time. Absent when not known.
  StoredNumber local_dev;
  StoredNumber local_ino;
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

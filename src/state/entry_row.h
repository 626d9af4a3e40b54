#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tolvrane {

// One row of the table `entries`: what both sides looked like at the last agreement.
struct EntryRow {
  std::string path;
  bool is_dir = false;
  std::optional<std::int64_t> remote_size;
  std::optional<std::int64_t> remote_mtime;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;

  bool operator==(const EntryRow&) const = default;
};

}  // namespace tolvrane

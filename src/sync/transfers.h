#pragma once
// Moving one file's content between the drive and the local folder, with progress events, and
// recording the state row that follows each transfer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace tolvrane {

// What a regular local file looks like now: byte size and st_mtim.tv_sec (the same clock as the
// local walk). None for a folder, a missing path or anything that is not a regular file.
struct LocalStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;

  bool operator==(const LocalStat&) const = default;
};
std::optional<LocalStat> local_stat(const std::filesystem::path& path);

// The store generation a pass read its rows at; every row the pass writes is tied to it, so a
// pass that outlives a clear_store cannot refill the emptied table.
using PassGeneration = std::optional<std::uint64_t>;

// The temporary sibling a download is written to: the target's name + ".tolvrane-part".
std::filesystem::path part_path_for(const std::filesystem::path& target);

// Whole percent of a transfer: done * 100 / total (saturating), 0 when total is 0.
std::uint64_t whole_percent(std::uint64_t done, std::uint64_t total);

// Renaming without replacing lives in the base (files.h); the sync engine's callers name it here.
using files::rename_no_replace;

// What the local target must still look like for a download to be put in place: absent
// (nothing was there when the pass looked), or the file the pass saw.
struct ExpectedLocal {
  std::optional<LocalStat> file;  // none = the target must not exist
};

enum class TransferOutcome {
  Done,
  Skipped,  // the local file changed since planning; nothing was replaced
};

// GET of `entry` into `target` through its ".tolvrane-part" sibling, synced to disk and renamed
// into place; then the row. When the target no longer matches `expected`, the temporary file is
// removed and nothing else happens (Skipped).
Result<TransferOutcome> download_to(const PassContext& ctx, const RemoteEntry& entry,
                                    const std::filesystem::path& target, const ExpectedLocal& expected,
                                    PassGeneration generation);

// PUT of the local file of `remote_path` with whole-percent progress, then its row: the drive's
// entry read back, and the size and time of the local file as read before sending.
Status upload_from(const PassContext& ctx, std::string_view remote_path, PassGeneration generation);

// Reads the drive's entry of `remote_path` again and records its row. The local side is `sent`
// when given (what an upload read before sending), else the local file as it is now.
Status refresh_entry(const PassContext& ctx, std::string_view remote_path, PassGeneration generation,
                     std::optional<LocalStat> sent = std::nullopt);

}  // namespace tolvrane

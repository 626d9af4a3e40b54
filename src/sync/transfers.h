#pragma once
// Moving one file's content between the drive and the local folder, with progress events, and
// recording the state row that follows each transfer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"
#include "sync/pass.h"
#include "sync/reserved_names.h"
#include "webdav/client.h"

namespace tolvrane {

// The store generation a pass read its rows at; every row the pass writes is tied to it, so a
// pass that outlives a clear_store cannot refill the emptied table.
using PassGeneration = std::optional<std::uint64_t>;

// The longest file name, in bytes, that the local file systems take.
inline constexpr std::size_t kNameMax = 255;


// Whole percent of a transfer: done * 100 / total (saturating), 0 when total is 0.
std::uint64_t whole_percent(std::uint64_t done, std::uint64_t total);

// What the local target must still be for a download to be put in place (still_the_planned_file):
// absent (nothing was there when the pass looked), or the file the pass saw, and, with a row,
// unchanged since that row by the planner's rule.
struct ExpectedLocal {
  const LocalEntry* file = nullptr;  // none = the target must not exist
  const EntryRow* row = nullptr;
};

enum class TransferOutcome {
  Done,
  Skipped,  // the local file changed since planning, or another program holds it locked; nothing was replaced
};

// A drive file fetched next to its target, synced to disk, not yet in place.
struct Fetched {
  std::filesystem::path part;  // the temporary sibling holding it, for texts
  std::string part_rel;        // the same, as the door names it
  LocalFile written;           // read from the written file itself
};

// GET of `entry` into a new temporary sibling of `target` (a path below the sync root), synced
// to disk. The target's folder (its missing parents made) and the temporary file are reached
// through the pass's door, never through a link: a link on the way fails with the cause ELOOP
// (or ENOTDIR). On failure the temporary file is removed.
Result<Fetched> fetch_to_part(const PassContext& ctx, const RemoteEntry& entry, const std::filesystem::path& target);

// Puts a fetched file in place when the target still matches `expected` (a link there never
// does) and, when it replaces a file, no other program holds that file locked (flock or a POSIX
// record lock: its next writes would go to a file no longer there); then writes the row from the
// entry and the file as written. Otherwise the temporary file is removed and nothing else happens
// (Skipped, with a warning).
Result<TransferOutcome> put_in_place(const PassContext& ctx, const RemoteEntry& entry, const Fetched& fetched,
                                     const std::filesystem::path& target, const ExpectedLocal& expected,
                                     PassGeneration generation);

// fetch_to_part, then put_in_place.
Result<TransferOutcome> download_to(const PassContext& ctx, const RemoteEntry& entry,
                                    const std::filesystem::path& target, const ExpectedLocal& expected,
                                    PassGeneration generation);

// Removes a fetched file that is not to be put in place (quietly: only tidiness).
void drop_fetched(const PassContext& ctx, const Fetched& fetched);

// How a fetched drive version compares with the local file.
enum class Likeness {
  Same,         // byte for byte
  DrivePrefix,  // the drive's bytes are a strict beginning of the local file's
  Different,
};
// Reads both files, each opened through the pass's door without following a link; `local`
// must be a regular file. Fails with "ouverture de {} : {}" / "lecture de {} : {}".
Result<Likeness> compare_with_local(const PassContext& ctx, const Fetched& fetched, const std::filesystem::path& local);

// Records the row of a file whose two sides agree: the drive's size and time as listed, and
// the local file's.
Status record_file_row(const PassContext& ctx, const RemoteEntry& entry, const LocalFile& local,
                       PassGeneration generation);

// The PUT of an upload over the drive file the plan saw (If-Unmodified-Since its listed time, and
// If-Match its strong entity tag when listed with one, or the If header its weak one), or of a
// name the plan saw free on the drive (If-None-Match: *).
PutCondition put_over(const RemoteEntry* planned);

// How an upload ended, when its PUT did not fail.
enum class SendOutcome {
  Sent,
  // The drive's file changed since the plan saw it (the server refused the PUT with 412):
  // nothing was sent and nothing recorded; the next pass compares both sides again.
  DriveChanged,
  // The local file changed while it was sent: no row is written, and the next pass sends the
  // current bytes over what this upload left on the drive.
  LocalChanged,
};

// PUT of `local`, the local file of `remote_path`, with whole-percent progress, then its row: the
// drive's entry read back, and the local file as read before sending. `planned`, when given, is
// the local file the step was planned from: the file opened must still be it (send_file).
Result<SendOutcome> upload_from(const PassContext& ctx, std::string_view remote_path,
                                const std::filesystem::path& local, PassGeneration generation,
                                const PutCondition& condition, const LocalEntry* planned = nullptr);

// The first half of upload_from: the PUT alone, noted beforehand as begun by this device. The
// file is opened through the pass's door (no link at any piece), checked to be the planned one
// when `planned` is given (still_the_planned_file, before a byte is sent: otherwise nothing is
// sent, LocalChanged), and sent from that descriptor. Gives the file as read before sending,
// which its row is to record; none when the upload did not end Sent (`outcome` says how it
// ended, each with one warning).
Result<std::optional<LocalFile>> send_file(const PassContext& ctx, std::string_view remote_path,
                                           const std::filesystem::path& local, PassGeneration generation,
                                           const PutCondition& condition = {}, SendOutcome* outcome = nullptr,
                                           const LocalEntry* planned = nullptr);

// DELETE of a drive file only while it is the version the plan saw (the conditions of a PUT over
// it): true once it is gone (or was already: then `already_gone`, when given, is set), false when
// the drive holds another version.
Result<bool> delete_listed_file(const PassContext& ctx, std::string_view remote_path, const RemoteEntry* planned,
                                bool* already_gone = nullptr);

// Whether a drive entry read back is still the one planned: same size and time, and the same
// entity tag when both have one (it alone tells a same-size edit within the same second).
bool same_drive_file(const RemoteEntry& now, const RemoteEntry& planned);

// Reads the drive's entry of `remote_path` again and records its row, with `local` as its local
// side (what an upload read before sending); without it, the row holds the drive's side alone.
// When the drive's entry has another size than `local`, no row is written and the note of an
// upload of the path ends.
Status refresh_entry(const PassContext& ctx, std::string_view remote_path, PassGeneration generation,
                     std::optional<LocalFile> local);
// refresh_entry, but the row is written only when the drive's entry read back is `expected`
// (same size and time); gives whether it was.
Result<bool> refresh_entry_if(const PassContext& ctx, std::string_view remote_path, PassGeneration generation,
                              const LocalFile& sent, const RemoteEntry& expected);

// The second half of an upload (refresh_entry: the read-back and the row), run on a thread of its
// own, so that it is answered on a second connection while the pass sends the next file. At most
// one is in flight; finish() waits for it. Destroying the object waits too (its outcome is then
// dropped), so a pass never ends with a request of its own still under way.
class PendingReadBack {
 public:
  PendingReadBack(const PassContext& ctx, PassGeneration generation);
  ~PendingReadBack();
  PendingReadBack(const PendingReadBack&) = delete;
  PendingReadBack& operator=(const PendingReadBack&) = delete;

  struct Finished {
    std::string path;  // the remote path of the upload
    Status status;     // refresh_entry's result: the row is written only on success
  };

  // Starts the read-back of an upload whose PUT succeeded; one still in flight is finished first
  // (and its outcome dropped), so call finish() before.
  void start(std::string_view remote_path, const LocalFile& sent);
  // Waits for the read-back in flight and gives its outcome; none when nothing was started since
  // the last finish().
  std::optional<Finished> finish();

 private:
  struct Worker;
  const PassContext& ctx_;
  PassGeneration generation_;
  std::optional<std::string> path_;  // the read-back in flight
  std::optional<Status> inline_result_;  // when no thread could be started, it ran on the caller's
  std::unique_ptr<Worker> worker_;   // started with the first read-back
};

}  // namespace tolvrane

#pragma once
// The planning half of a pass: both walks, the rows, and the three-way comparison into a plan.
// Planning writes nothing: no file, no row, no request other than PROPFIND.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "sync/pass.h"
#include "sync/paths.h"

namespace tolvrane {

// The pure core: compares every key of the three maps and fills actions and folder lists
// (renames detected, folders ordered parents first for creation, children first for removal).
// The maps are moved into the returned plan; `generation` is left at 0.
// `uploads` are the uploads this device began and did not record.
PassPlan plan_changes(RemoteMap remote, LocalMap local, RowMap rows, UploadMap uploads = {});

// Whether a local file of `size`, last written at `mtime` (whole seconds) and `mtime_ns`, is still
// the one `row` recorded: the same size and whole second, and for a row read within its file's
// last second, the same nanoseconds as well when the row kept them (a later write in that second
// moved only those). An absent value on either side counts as changed.
bool file_unchanged_since_row(const EntryRow& row, std::uint64_t size, std::int64_t mtime,
                              std::optional<std::int64_t> mtime_ns);

// Turns an Upload of a new file and a DeleteRemote of a vanished known file with the same
// local size and time (each pair unique on both sides) into one Move, in place: when the row
// records which file the vanished one was, only for that very file; otherwise a Move whose
// bytes are compared first (`verify`).
void detect_renames(std::vector<SyncAction>& actions, const LocalMap& local, const RowMap& rows);

// For a local folder whose file system folds case: drive folders whose names differ only by
// case would be merged into one local folder. All but one of each such group (the one present
// locally, else the one with a row, else the first in byte order) are left out of the plan with
// everything below them, each with one warning; the drive keeps them untouched.
void drop_case_collisions(PassPlan& plan);

// Leaves everything at or below each of `keys` out of the plan's actions and folder lists (the
// maps keep them): nothing is done there in this pass.
void drop_subtrees(PassPlan& plan, const std::vector<std::string>& keys);

// A name that is a file on one side and a folder on the other while its row says what it was at
// the last sync, so which side replaced it. (Without a row, or with the file's row against the
// drive's folder, the executor settles it as it goes.)
enum class TypeChangeKind {
  LocalFolderOverDriveFile,  // the row is a file's: a folder was made here in its place
  DriveFileOverLocalFolder,  // the row is a folder's: the drive made a file in its place
  LocalFileOverDriveFolder,  // the row is a folder's: a file was made here in its place
};
struct TypeChange {
  std::string key;
  TypeChangeKind kind;
  // Whether the side that was not replaced is still what the rows say: the drive's file
  // unchanged, or nothing below the folder new, edited or removed. That side then gives way.
  bool other_side_unchanged = false;
};
// Every such name of the plan, in no defined order.
std::vector<TypeChange> find_type_changes(const PassPlan& plan);

// The whole planning half: remote walk, local root check, local walk, rows (with the store's
// generation), then plan_changes. The first failure is returned; nothing is written.
Result<PassPlan> plan_pass(const PassContext& ctx);

}  // namespace tolvrane

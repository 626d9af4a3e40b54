#pragma once
// The pass's way into the sync folder: every step reaches it through ctx.folder, named by the
// path relative to the root; and what a local file looked like, in the forms the plan, the rows
// and the steps hold it, converted to and from LocalFile here alone.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "state/entry_row.h"
#include "sync/local_folder.h"
#include "sync/pass.h"

namespace tolvrane {

// A copy of `ctx` holding its door: ctx.folder, or the real folder at ctx.sync_root opened now
// (once; fails with the folder-missing text). The entry points of a pass go through it.
Result<PassContext> with_folder(const PassContext& ctx);

// ctx.folder. Every entry point gives one (with_folder); without it, a folder that refuses every
// step with the folder-missing text, so that nothing is ever done by path instead.
LocalFolder& door(const PassContext& ctx);

// `local`, a path at or below ctx.sync_root, as the door names it ("" for the root). A path
// outside the root keeps its "..", which the door refuses.
std::string rel_in(const PassContext& ctx, const std::filesystem::path& local);

// The one conversion each way between the plan's entry and LocalFile.
LocalFile local_file_of(const LocalEntry& entry);
LocalEntry local_entry_of(const LocalFile& file);

// The row's local side as a LocalFile (a file's); none when the row keeps no size or time.
std::optional<LocalFile> local_file_of(const EntryRow& row);
// Writes `file` (a file as read) as the row's local side.
void set_local_side(EntryRow& row, const LocalFile& file);

// Whether `now` is still the file a step was planned from: the file the plan saw (`planned`;
// none when the plan saw nothing there, then nothing may be there now) and, with a row, still
// unchanged since that row by the planner's rule. A link, a folder or anything else never is a
// planned file. Called by the planner and before every step that deletes, replaces, sets aside,
// moves or gives way.
bool still_the_planned_file(const std::optional<LocalFile>& now, const LocalEntry* planned, const EntryRow* row);

// The planner's rule alone: whether the file `now` is unchanged since `row` (size and whole
// second; the nanoseconds for a row read in its file's last second; never a file born after the
// row was read).
bool unchanged_since_row(const LocalFile& now, const EntryRow& row);

}  // namespace tolvrane

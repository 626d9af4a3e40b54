#pragma once
// The planning half of a pass: both walks, the rows, and the three-way comparison into a plan.
// Planning writes nothing: no file, no row, no request other than PROPFIND.

#include <vector>

#include "error.h"
#include "sync/pass.h"
#include "sync/paths.h"

namespace tolvrane {

// The pure core: compares every key of the three maps and fills actions and folder lists
// (renames detected, folders ordered parents first for creation, children first for removal).
// The maps are moved into the returned plan; `generation` is left at 0.
PassPlan plan_changes(RemoteMap remote, LocalMap local, RowMap rows);

// Turns an Upload of a new file and a DeleteRemote of a vanished known file with the same
// local size and time (each pair unique on both sides) into one Move, in place.
void detect_renames(std::vector<SyncAction>& actions, const LocalMap& local, const RowMap& rows);

// For a local folder whose file system folds case: drive folders whose names differ only by
// case would be merged into one local folder. All but one of each such group (the one present
// locally, else the one with a row, else the first in byte order) are left out of the plan with
// everything below them, each with one warning; the drive keeps them untouched.
void drop_case_collisions(PassPlan& plan);

// The whole planning half: remote walk, local root check, local walk, rows (with the store's
// generation), then plan_changes. The first failure is returned; nothing is written.
Result<PassPlan> plan_pass(const PassContext& ctx);

}  // namespace tolvrane

#pragma once
// Carrying out a planned pass: folders, file actions and rows in a fixed order of phases, the
// conflict copies, the activities and the pass report.

#include "error.h"
#include "sync/pass.h"

namespace tolvrane {

// Runs the plan's phases in order: folders recorded, folders created locally, folders created on
// the drive, the file actions, emptied local folders removed, drive folders deleted, rows of
// folders gone on both sides dropped. Ends at the first failure that is not tolerated. Every row
// it writes is tied to plan.generation; once the store was cleared, the pass stops.
Result<SyncReport> execute_plan(const PassContext& ctx, const PassPlan& plan);

}  // namespace tolvrane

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

// Whether a failure concerns one item alone: a refusal of that item's request (403, 405, 409,
// another 4xx but 404, 408 and 429), or a local system call refused for that name (too long, not
// representable, taken by something else, no right to it) or for that file's size (no room left,
// over quota, too large). Such an item is skipped with one warning and the pass goes on; anything
// else (credentials, the network, protocol, the state database, the drive's quota, server errors)
// ends the pass. Reads the kind, the status and the cause of the error, never its text.
bool is_item_failure(const AppError& error);

// Whether a failure may be one item's or the whole zone's: a 404, a server error (5xx) or a
// transport error (a body cut short, a refused redirect, the network gone). The pass tells them
// apart by asking the zone itself.
bool may_be_item_failure(const AppError& error);

}  // namespace tolvrane

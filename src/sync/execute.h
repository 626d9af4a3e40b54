#pragma once
// Carrying out a planned pass: folders, file actions and rows in a fixed order of phases, the
// conflict copies, the activities and the pass report.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "error.h"
#include "sync/pass.h"

namespace tolvrane {

// Runs the plan's phases in order: folders recorded, folders created locally, folders created on
// the drive, the file actions, emptied local folders removed, drive folders deleted, rows of
// folders gone on both sides dropped. Ends at the first failure that is not tolerated. Every row
// it writes is tied to plan.generation; once the store was cleared, the pass stops.
Result<SyncReport> execute_plan(const PassContext& ctx, const PassPlan& plan);

// The device as it appears in conflict names: the characters that file names cannot hold on
// every system replaced by "-", white space trimmed, "poste" when nothing is left.
std::string conflict_device_word(std::string_view device_name);

// The local date and time of a conflict, "2024-03-05 14h07".
std::string conflict_date(std::time_t when);

// "{stem} (conflit {device} {date}){ext}"; a dot at the very start is no extension. The second
// and later free names of the same minute get " (n)" after the parenthesis.
std::string conflict_name(std::string_view name, std::string_view device_word, std::string_view date,
                          unsigned counter = 1);

// The copy's remote path: the folder of `file_path` (the zone when it has no "/"), "/" and the name.
std::string conflict_remote_path(std::string_view file_path, std::string_view sync_zone,
                                 std::string_view copy_name);

}  // namespace tolvrane

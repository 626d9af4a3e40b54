#pragma once
// Settling the names that are a file on one side and a folder on the other, before a plan is
// carried out.

#include <string>
#include <vector>

#include "error.h"
#include "sync/pass.h"

namespace tolvrane {

// What settling the names that changed type did, before the plan is carried out.
struct SettledTypeChanges {
  SyncReport report;                  // the conflict copies made and the sides that gave way
  bool replan = false;                // something changed on a side: plan again before executing
  std::vector<std::string> left_out;  // names refused by the server or the local file system
};

// Each name that is a file on one side and a folder on the other, with a row that says which
// side replaced it (find_type_changes): the side that did not change gives way once checked
// again (the drive's file or folder is deleted, the local folder removed file by file); a side
// that changed, or no longer matches, is kept under a conflict name. Either way the rows at and
// below the name go, so that planning again sends or fetches what remains. A name refused for a
// reason that will not change by itself is skipped with one warning and listed in `left_out`.
Result<SettledTypeChanges> settle_type_changes(const PassContext& ctx, const PassPlan& plan);

}  // namespace tolvrane

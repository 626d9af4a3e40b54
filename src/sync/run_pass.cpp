#include "sync/execute.h"
#include "sync/local_walk.h"
#include "sync/pass.h"
#include "sync/planning.h"

namespace tolvrane {

Result<SyncReport> run_pass(const PassContext& ctx) {
  auto plan = plan_pass(ctx);
  if (!plan.ok()) {
    return std::move(plan).error();
  }
  TOLVRANE_TRY(check_root_marker(ctx.sync_root, plan->local, plan->rows));
  if (root_folds_case(ctx.sync_root)) drop_case_collisions(*plan);
  return execute_plan(ctx, *plan);
}

}  // namespace tolvrane

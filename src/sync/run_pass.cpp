#include "sync/execute.h"
#include "sync/pass.h"
#include "sync/planning.h"

namespace tolvrane {

Result<SyncReport> run_pass(const PassContext& ctx) {
  auto plan = plan_pass(ctx);
  if (!plan.ok()) {
    return std::move(plan).error();
  }
  return execute_plan(ctx, *plan);
}

}  // namespace tolvrane

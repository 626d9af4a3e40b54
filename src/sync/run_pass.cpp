#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/door.h"
#include "sync/execute.h"
#include "sync/local_walk.h"
#include "sync/pass.h"
#include "sync/planning.h"
#include "sync/type_changes.h"

namespace tolvrane {

namespace {

// A folder left out whole takes every file below it along: the files that exist only here (not
// on the drive) are counted on its item, so that the user sees what stays on this computer.
void count_local_files(std::vector<LeftOutItem>& left_out, const PassPlan& plan) {
  std::unordered_map<std::string_view, LeftOutItem*> folders;
  for (LeftOutItem& item : left_out) {
    auto local = plan.local.find(item.path);
    if (local != plan.local.end() && local->second.is_dir) folders.emplace(item.path, &item);
  }
  if (folders.empty()) return;
  for (const auto& [key, entry] : plan.local) {
    if (entry.is_dir || plan.remote.contains(key)) continue;
    const std::string_view k = key;
    for (auto slash = k.rfind('/'); slash != std::string_view::npos && slash > 0; slash = k.rfind('/', slash - 1)) {
      auto folder = folders.find(k.substr(0, slash));
      if (folder != folders.end()) {
        folder->second->local_files += 1;
        break;
      }
    }
  }
}

Result<PassPlan> plan_checked(const PassContext& ctx) {
  auto plan = plan_pass(ctx);
  if (!plan.ok()) {
    return std::move(plan).error();
  }
  TOLVRANE_TRY(check_root_marker(door(ctx), plan->local, plan->rows, ctx.store));
  if (root_folds_case(door(ctx))) drop_case_collisions(*plan);
  return plan;
}

}  // namespace

Result<SyncReport> run_pass(const PassContext& given) {
  // The sync folder is opened once for the whole pass; every step goes through that door. A
  // folder that cannot be opened is reported by the planning, in its order, as it always was.
  PassContext own = given;
  if (!own.folder) {
    if (auto opened = open_local_folder(given.sync_root); opened.ok()) own.folder = std::move(opened).value();
  }
  const PassContext& ctx = own;
  auto plan = plan_checked(ctx);
  if (!plan.ok()) {
    return std::move(plan).error();
  }
  // A name that changed type is settled first: one side gives way or is set aside, which changes
  // what both trees hold there, so the plan is made again once before it is carried out.
  auto settled = settle_type_changes(ctx, *plan);
  if (!settled.ok()) {
    return std::move(settled).error();
  }
  if (settled->replan) {
    const std::uint64_t generation = plan->generation;
    // The first plan goes before the second is made: a large tree is not held twice.
    { PassPlan first = std::move(*plan); }
    plan = plan_checked(ctx);
    if (!plan.ok()) {
      return std::move(plan).error();
    }
    if (plan->generation != generation) {
      return AppError::cleared_during_pass();
    }
  }
  drop_subtrees(*plan, settled->left_out);
  auto report = execute_plan(ctx, *plan);
  if (!report.ok()) {
    return std::move(report).error();
  }
  SyncReport total = std::move(settled->report);
  // What the walks dropped comes first, as it was met first.
  total.left_out.insert(total.left_out.begin(), plan->left_out.begin(), plan->left_out.end());
  total.conflicts.insert(total.conflicts.end(), report->conflicts.begin(), report->conflicts.end());
  total.received += report->received;
  total.sent += report->sent;
  total.renamed += report->renamed;
  total.deleted_local += report->deleted_local;
  total.deleted_remote += report->deleted_remote;
  total.left_out.insert(total.left_out.end(), report->left_out.begin(), report->left_out.end());
  count_local_files(total.left_out, *plan);
  return total;
}

}  // namespace tolvrane

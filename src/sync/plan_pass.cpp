#include <fmt/format.h>

#include <string>
#include <utility>

#include "sync/local_walk.h"
#include "sync/planning.h"
#include "sync/remote_walk.h"

// The parts of planning that reach the drive and the state database, apart from the pure core
// so that programs using only the core do not need the client or the store.

namespace tolvrane {

namespace {

// The zone must be an absolute folder path in the form listings use ("/Equipe": no empty,
// "." or ".." piece, no trailing "/"), or the keys of the two walks would not meet.
Status check_zone(std::string_view zone) {
  bool ok = zone.size() > 1 && zone.front() == '/' && zone.back() != '/' &&
            zone.find('\0') == std::string_view::npos;
  for (std::string_view rest = zone.substr(ok ? 1 : 0); ok && !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    ok = !piece.empty() && piece != "." && piece != "..";
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (!ok) return AppError::protocol(fmt::format("chemin distant invalide : {}", zone));
  return {};
}

}  // namespace

Result<RemoteMap> walk_remote(const WebDavClient& client, std::string_view zone) {
  return walk_remote(zone, [&client](std::string_view folder) { return client.list_folder(folder); });
}

Result<PassPlan> plan_pass(const PassContext& ctx) {
  TOLVRANE_TRY(check_zone(ctx.sync_zone));
  auto remote = walk_remote(ctx.client, ctx.sync_zone);
  if (!remote) return std::move(remote).error();
  TOLVRANE_TRY(check_local_root(ctx.sync_root));
  auto local = walk_local(ctx.sync_root, ctx.sync_zone);
  if (!local) return std::move(local).error();
  auto loaded = ctx.store.load_entries();
  if (!loaded) return std::move(loaded).error();
  RowMap rows;
  rows.reserve(loaded->rows.size());
  for (EntryRow& row : loaded->rows) {
    std::string key = row.path;
    rows.insert_or_assign(std::move(key), std::move(row));
  }
  PassPlan plan = plan_changes(std::move(remote).value(), std::move(local).value(), std::move(rows));
  plan.generation = loaded->generation;
  return plan;
}

}  // namespace tolvrane

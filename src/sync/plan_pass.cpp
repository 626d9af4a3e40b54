#include <fmt/format.h>

#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "log.h"
#include "sync/door.h"
#include "sync/fs_clock.h"
#include "sync/local_walk.h"
#include "sync/planning.h"
#include "sync/remote_walk.h"

// The parts of planning that reach the drive and the state database, apart from the pure core
// so that programs using only the core do not need the client or the store.

namespace tolvrane {

namespace {

// Why a name the rows know that became a link is left out (shown with the items left out).
constexpr const char* kLinkInPlace = "Un lien symbolique a pris sa place dans le dossier local (jamais suivi).";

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

Result<RemoteMap> walk_remote(const WebDavClient& client, std::string_view zone, std::vector<LeftOutItem>* left_out,
                              std::vector<std::string>* unlisted) {
  UnlistedFolders folders;
  folders.zone_answers = [&client, zone] {
    auto answer = client.stat(std::string(zone) + "/");
    return answer.ok() && answer->has_value() && (*answer)->is_dir;
  };
  auto walked = walk_remote(
      zone, [&client](std::string_view folder) { return client.list_folder(folder); }, kListingConnections, left_out,
      unlisted ? &folders : nullptr);
  if (unlisted) *unlisted = std::move(folders.folders);
  return walked;
}

namespace {

// What planning reads on this machine: the local folder and the rows, each with its failure.
struct LocalSide {
  Status root;
  std::optional<Result<LocalMap>> local;
  std::optional<Result<LoadedEntries>> loaded;  // its rows are in `rows`
  RowMap rows;
  std::vector<LeftOutItem> left_out;
  std::vector<std::string> links;
  std::vector<std::string> unreadable;
};

LocalSide read_local_side(const PassContext& ctx) {
  LocalSide side;
  side.root = check_local_root(ctx.sync_root);
  if (!side.root.ok()) return side;
  side.local.emplace(walk_local(door(ctx), ctx.sync_zone, &side.left_out, &side.links, &side.unreadable));
  if (!side.local->ok()) return side;
  // Straight into the map, so that the rows are never held twice.
  struct IntoMap : EntrySink {
    explicit IntoMap(RowMap& rows) : rows(rows) {}
    RowMap& rows;
    void expect(std::size_t count) override { rows.reserve(count); }
    // The path goes into the key alone: nothing reads a planned row's own `path`.
    void take(EntryRow&& row) override {
      std::string key = std::move(row.path);
      row.path.clear();
      rows.insert_or_assign(std::move(key), std::move(row));
    }
  } into(side.rows);
  side.loaded.emplace(ctx.store.load_entries(into));
  return side;
}

}  // namespace

Result<PassPlan> plan_pass(const PassContext& ctx) {
  if (!ctx.folder) {
    // Called on its own (not from run_pass): the folder is opened here, when it can be; the
    // planning reports a missing one in its own order.
    PassContext own = ctx;
    if (auto opened = open_local_folder(ctx.sync_root); opened.ok()) {
      own.folder = std::move(opened).value();
      return plan_pass(own);
    }
  }
  TOLVRANE_TRY(check_zone(ctx.sync_zone));
  // Taken before the local walk starts, on the file system's clock (measured again first): what
  // the walk reads cannot be older than this.
  measure_fs_clock(door(ctx));
  const std::int64_t walked_at = fs_clock_seconds();
  // The local walk and the rows need nothing from the drive: they are read on a thread of their
  // own while the zone is listed, and the plan is made once all three are in. The failures are
  // reported in the same order as when one followed the other: the listing's, then the local
  // folder's, then the rows'.
  std::future<LocalSide> reading;
  try {
    reading = std::async(std::launch::async, [&ctx] { return read_local_side(ctx); });
  } catch (const std::system_error&) {
    // No thread to spare: read them after the listing, on this one.
  }
  std::vector<LeftOutItem> remote_left_out;
  std::vector<std::string> unlisted;
  auto remote = walk_remote(ctx.client, ctx.sync_zone, &remote_left_out, &unlisted);
  LocalSide side = reading.valid() ? reading.get() : read_local_side(ctx);
  if (!remote) return std::move(remote).error();
  TOLVRANE_TRY(std::move(side.root));
  if (!side.local->ok()) return std::move(*side.local).error();
  if (!side.loaded->ok()) return std::move(*side.loaded).error();
  auto& local = *side.local;
  auto& loaded = *side.loaded;
  RowMap& rows = side.rows;
  // A name the rows know that is now a symbolic link (a folder moved away and left as a link, a
  // file replaced by one): read as deleted, its drive side would be deleted, and what the drive
  // adds there would be written through the link. It is left out, both sides as they are.
  std::vector<std::string> held;
  for (std::string& key : side.links) {
    if (!rows.contains(key)) continue;
    logging::logger("tolvrane_drive_lib::sync")
        .warn("{} ignoré : un lien symbolique a pris sa place dans le dossier local (jamais suivi)", key);
    held.push_back(std::move(key));
  }
  UploadMap uploads;
  for (UploadBegun& upload : loaded->uploads) {
    std::string key = upload.path;
    uploads.insert_or_assign(std::move(key), std::move(upload));
  }
  PassPlan plan = plan_changes(std::move(remote).value(), std::move(local).value(), std::move(rows), std::move(uploads));
  plan.generation = loaded->generation;
  plan.walked_at = walked_at;
  plan.left_out = std::move(remote_left_out);
  plan.left_out.insert(plan.left_out.end(), side.left_out.begin(), side.left_out.end());
  drop_subtrees(plan, held);
  for (const std::string& key : held) {
    const auto slash = key.rfind('/');
    plan.left_out.push_back(LeftOutItem{key, key.substr(slash + 1), kLinkInPlace});
  }
  // A folder that could not be listed on the drive or read here: its side shows nothing below
  // it, which must not read as everything there deleted. Nothing is done at or below it, on
  // either side, and its rows stay.
  plan.held_folders = std::move(unlisted);
  plan.held_folders.insert(plan.held_folders.end(), side.unreadable.begin(), side.unreadable.end());
  drop_subtrees(plan, plan.held_folders);
  return plan;
}

}  // namespace tolvrane

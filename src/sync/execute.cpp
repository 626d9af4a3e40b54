#include "sync/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "files.h"
#include "sync/door.h"
#include "sync/executor.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/planning.h"
#include "sync/transfers.h"

namespace tolvrane {

namespace {

bool over_local_folder(const SyncAction& action) { return action.local && action.local->is_dir; }

// Whether the file `now` was made before its old name's row was read. Its inode number alone
// does not say it is the file the row knew: a file made just after another was deleted is often
// given the deleted one's number. Unknown (no birth time, no time of reading) counts as no.
bool born_before_row(const std::optional<LocalFile>& now, const EntryRow* row) {
  if (!row || !row->local_seen_at || !now || !now->born) return false;
  return *now->born < *row->local_seen_at;
}

// A conflict of a drive file with a local folder of its name sets the whole folder aside.
bool sets_folder_aside(const SyncAction& action) {
  return action.kind == SyncActionKind::Conflict && over_local_folder(action);
}

}  // namespace

bool is_item_failure(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::ReadOnly:
    case ErrorKind::AlreadyExists:
    case ErrorKind::MissingParent:
      return true;
    case ErrorKind::Http:
      // A refusal of this request (400, 414 URI too long, 422, ...), not the server's state.
      return error.status() >= 400 && error.status() < 500 && error.status() != 408 && error.status() != 429;
    case ErrorKind::Other: {
      // A local system call that failed for a reason of this one name, or of this one file's
      // size (a full disk or quota: a smaller file may still fit, and the uploads do not need
      // the room).
      const int err = error.system_errno();
      // ELOOP: a link on the path, never followed.
      for (int item : {ENAMETOOLONG, EILSEQ, EINVAL, EEXIST, ENOTDIR, EISDIR, EACCES, EPERM, ETXTBSY, ENOSPC,
                       EDQUOT, EFBIG, ELOOP}) {
        if (err == item) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool may_be_item_failure(const AppError& error) {
  // A transport error too: a body cut short or a redirect refused for this one file, or the
  // network gone, which the zone's own answer then tells.
  return error.kind() == ErrorKind::NotFound || error.kind() == ErrorKind::Network ||
         (error.kind() == ErrorKind::Http && error.status() >= 500 && error.status() < 600);
}

Result<SyncReport> Executor::run() {
  note_folders_set_aside();
  TOLVRANE_TRY(record_dirs());
  TOLVRANE_TRY(create_local_dirs());
  TOLVRANE_TRY(create_remote_dirs());
  TOLVRANE_TRY(run_file_actions());
  TOLVRANE_TRY(remove_local_dirs());
  TOLVRANE_TRY(delete_remote_dirs());
  TOLVRANE_TRY(forget_dirs());
  return report_;
}

// A drive file meeting a local folder of its name sets the whole folder aside. Nothing below
// that folder is created or sent under the name, which is a file on the drive; the next pass
// finds the folder under its new name.
void Executor::note_folders_set_aside() {
  for (const auto& action : plan_.actions) {
    if (sets_folder_aside(action)) set_aside_dirs_.push_back(action.path);
  }
}

// Phase 4: the file actions, the folders set aside first, before any action below them.
// However it ends, the last upload's read-back is answered (and reported) before anything
// else happens; its failure comes first, as it came before what follows it.
Status Executor::run_file_actions() {
  Status status = file_actions();
  Status last = finish_upload();
  return last.ok() ? status : last;
}

Status Executor::file_actions() {
  std::vector<const SyncAction*> ordered;
  ordered.reserve(plan_.actions.size());
  for (const auto& action : plan_.actions) {
    if (sets_folder_aside(action)) ordered.push_back(&action);
  }
  for (const auto& action : plan_.actions) {
    if (!sets_folder_aside(action)) ordered.push_back(&action);
  }
  for (const SyncAction* action : ordered) TOLVRANE_TRY(file_action(*action));
  return {};
}

Status Executor::file_action(const SyncAction& action) {
  // Only uploads overlap one another: any other action starts once the last upload is done.
  if (action.kind != SyncActionKind::Upload) TOLVRANE_TRY(finish_upload());
  TOLVRANE_TRY(still_current());
  if (inside_set_aside(action.path)) {
    // Its file moved with the folder set aside; the next pass sees it under the new name.
    kept_.insert(action.path);
    return {};
  }
  if (inside_skipped(action.path)) {
    kept_.insert(action.path);
    return {};
  }
  if (action.kind == SyncActionKind::Upload) return upload_overlapped(action);
  return take_up(action);
}

// An upload whose read-back is answered while the next file's PUT goes out (on a second
// connection): this PUT overlaps the previous upload's read-back, which is then waited for and
// settled before this upload's own outcome counts.
Status Executor::upload_overlapped(const SyncAction& action) {
  auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, action.path);
  if (!local.ok()) {
    TOLVRANE_TRY(finish_upload());
    return skip_if_item_failure(action.path, std::move(local).error(), false);
  }
  // send_file notes this upload alone, just before its PUT: a note is never written for a file
  // whose PUT has not gone out yet, though the read-back before it is still under way.
  auto sent = send_file(ctx_, action.path, *local, gen_, put_over(action.remote), nullptr, action.local);
  TOLVRANE_TRY(finish_upload());
  if (!sent.ok()) return skip_if_item_failure(action.path, std::move(sent).error(), false, &*local);
  if (!*sent) {
    // Not sent as planned (the drive's file changed, or the local one while it went): no row,
    // the next pass compares again (with the note of what the upload left on the drive).
    kept_.insert(action.path);
    return {};
  }
  read_back_.start(action.path, **sent);
  return {};
}

// The upload in flight, if any: its row is written once its read-back answered, and only then
// is it reported.
Status Executor::finish_upload() {
  auto done = read_back_.finish();
  if (!done) return {};
  if (!done->status.ok()) return skip_if_item_failure(done->path, std::move(done->status), false);
  report(ActivityKind::Uploaded, done->path);
  report_.sent += 1;
  return {};
}

// Once the table was emptied (sign-out, another folder, zone or server), what this pass saw
// no longer describes what is synchronised: touch nothing more.
Status Executor::still_current() const {
  if (ctx_.store.generation() != gen_) {
    return AppError::cleared_during_pass();
  }
  return {};
}

// One item that fails for a reason of its own (a name the local file system or the server
// refuses, a name taken by something else, a file the disk has no room for, a listed file the
// server does not serve while the zone answers) is skipped with one warning and listed in the
// report, and the pass goes on; a folder takes everything below it along. What concerns the
// whole drive or the local folder (credentials, the network, protocol, the state database,
// quota, a server that fails the zone too, the local folder gone) still ends the pass.
Status Executor::skip_if_item_failure(const std::string& key, Status status, bool folder, const Path* local) {
  if (status.ok()) return status;
  const AppError& error = status.error();
  if (!concerns_item_alone(key, local, error)) return status;
  if (!check_local_root(ctx_.sync_root).ok()) return status;
  std::string reason = error.message();
  sync_log().warn("{} ignoré : {}", key, reason);
  kept_.insert(key);
  if (folder) skipped_dirs_.push_back(key);
  report_.left_out.push_back(LeftOutItem{key, activity_name(key), std::move(reason)});
  return {};
}

bool Executor::concerns_item_alone(const std::string& key, const Path* local, const AppError& error) const {
  return is_item_failure(error) || name_refused(key, local, error) || (may_be_item_failure(error) && zone_answers());
}

// A 404, a 5xx or a transport error tells nothing of whom it concerns: the zone itself is asked (PROPFIND, depth
// 0). When it answers as a folder, the failure was the item's; when it fails too, the server
// or the zone is in trouble and the pass fails, as an empty or broken zone must never be read
// as items gone.
bool Executor::zone_answers() const {
  auto zone = ctx_.client.stat(ctx_.sync_zone + "/");
  return zone.ok() && zone->has_value() && (*zone)->is_dir;
}

// Some file systems refuse a name they cannot hold with "No such file or directory" (exFAT
// through FUSE): a refusal of the name when the folder it goes in is there. And another program
// may remove the item, or swap a folder on its way for a link and back, while a step acts on it:
// that too is the item's alone while the sync folder itself is still there (a folder gone whole
// fails the pass). `local` is the key's local path when already worked out.
bool Executor::name_refused(const std::string& key, const Path* local, const AppError& error) const {
  if (error.kind() != ErrorKind::Other || error.system_errno() != ENOENT) return false;
  Result<Path> mapped = local ? Result<Path>(*local) : local_path_for(ctx_.sync_root, ctx_.sync_zone, key);
  if (!mapped.ok()) return false;
  auto parent = door(ctx_).look(rel_in(ctx_, mapped->parent_path()));
  if (parent.ok() && *parent && (*parent)->is_folder()) return true;
  auto root = door(ctx_).look("");
  return root.ok() && *root && (*root)->is_folder();
}

bool Executor::inside_skipped(const std::string& key) const {
  return std::any_of(skipped_dirs_.begin(), skipped_dirs_.end(),
                     [&](const std::string& dir) { return key == dir || is_below(key, dir); });
}

void Executor::report(ActivityKind kind, const std::string& key) const {
  if (ctx_.events) {
    ctx_.events->emit_activity(make_activity(kind, key));
  }
}

bool Executor::is_set_aside(const std::string& key) const {
  return std::find(set_aside_dirs_.begin(), set_aside_dirs_.end(), key) != set_aside_dirs_.end();
}

bool Executor::inside_set_aside(const std::string& key) const {
  return std::any_of(set_aside_dirs_.begin(), set_aside_dirs_.end(),
                     [&](const std::string& dir) { return is_below(key, dir); });
}

// One file action taken up: its local path is worked out here, once, and handed down to every
// step of it (a drive delete needs none); a key that maps to no local path fails as the action
// would have, under the item-failure rule.
Status Executor::take_up(const SyncAction& action) {
  if (action.kind == SyncActionKind::DeleteRemote) {
    return skip_if_item_failure(action.path, delete_remote(action), false);
  }
  auto local = local_path_for(ctx_.sync_root, ctx_.sync_zone, action.path);
  if (!local.ok()) return skip_if_item_failure(action.path, std::move(local).error(), false);
  return skip_if_item_failure(action.path, run_action(action, *local), false, &*local);
}

Status Executor::run_action(const SyncAction& action, const Path& local) {
  switch (action.kind) {
    case SyncActionKind::Download:
      return download(action, local);
    case SyncActionKind::Upload:
      return upload(action, local);
    case SyncActionKind::Conflict:
      return conflict(action, local);
    case SyncActionKind::DeleteLocal:
      return delete_local(action, local);
    case SyncActionKind::DeleteRemote:
      return delete_remote(action);
    case SyncActionKind::Move:
      return move(action, local);
  }
  return {};
}

Result<const RemoteEntry*> Executor::remote_of(const SyncAction& action) {
  if (!action.remote) {
    return AppError::protocol(fmt::format("entrée distante absente du plan : {}", action.path));
  }
  return action.remote;
}

Status Executor::download(const SyncAction& action, const Path& local) {
  auto remote = remote_of(action);
  if (!remote.ok()) {
    return std::move(remote).error();
  }
  // The local walk passes over FIFOs, sockets and devices, so the plan saw nothing there; the
  // name is taken all the same, and fetching the file would only end in dropping it.
  if (!action.local) {
    auto there = door(ctx_).look(rel_in(ctx_, local));
    if (there.ok() && *there && (*there)->kind == LocalKind::Other) {
      return AppError::system(
          fmt::format("{} est pris localement par un élément qui n'est ni un fichier ni un dossier", local.string()),
          EEXIST);
    }
  }
  auto outcome = download_to(ctx_, **remote, local, ExpectedLocal{action.local, action.row}, gen_);
  if (!outcome.ok()) {
    return std::move(outcome).error();
  }
  if (*outcome == TransferOutcome::Skipped) {
    kept_.insert(action.path);
    return {};
  }
  report(ActivityKind::Downloaded, action.path);
  report_.received += 1;
  return {};
}

Status Executor::upload(const SyncAction& action, const Path& local) {
  auto done = upload_from(ctx_, action.path, local, gen_, put_over(action.remote), action.local);
  if (!done.ok()) return std::move(done).error();
  if (*done != SendOutcome::Sent) {
    kept_.insert(action.path);
    return {};
  }
  report(ActivityKind::Uploaded, action.path);
  report_.sent += 1;
  return {};
}

// Whether the drive's entry is still the one the plan saw (or is gone already).
Result<bool> Executor::remote_file_as_planned(const std::string& path, const RemoteEntry* planned) const {
  auto now = ctx_.client.stat(path);
  if (!now.ok()) {
    if (now.error().kind() == ErrorKind::NotFound) {
      return true;
    }
    return std::move(now).error();
  }
  if (!now->has_value()) {
    return true;
  }
  return planned && same_drive_file(**now, *planned);
}

// The drive's file of `path` goes only while it is the one the plan saw: checked first (for a
// server that ignores conditions), then a DELETE held to that version, since another device's
// upload can land between the two. False, with one warning, when it changed: the next pass
// downloads the new version. True with `already_gone` set when the DELETE found it gone (someone
// else deleted it first); the DELETE goes out even when the look found none, and has the last word.
Result<bool> Executor::delete_drive_file_as_planned(const std::string& path, const RemoteEntry* planned,
                                                    bool* already_gone) {
  auto as_planned = remote_file_as_planned(path, planned);
  if (!as_planned.ok()) return std::move(as_planned).error();
  bool deleted = false;
  if (*as_planned) {
    auto done = delete_listed_file(ctx_, path, planned, already_gone);
    if (!done.ok()) return std::move(done).error();
    deleted = *done;
  }
  if (!deleted) {
    sync_log().warn("{} a changé sur le serveur depuis l'analyse — non supprimé", path);
    kept_.insert(path);
  }
  return deleted;
}

Status Executor::delete_remote(const SyncAction& action) {
  bool already_gone = false;
  auto deleted = delete_drive_file_as_planned(action.path, action.remote, &already_gone);
  if (!deleted.ok()) return std::move(deleted).error();
  if (!*deleted) return {};
  TOLVRANE_TRY(ctx_.store.remove_entry(action.path, gen_));
  // The local deletion has reached the drive either way, and the page's activity list shows it;
  // a file someone else deleted first is no deletion of this pass, so it is not counted.
  report(ActivityKind::Pushed, action.path);
  if (!already_gone) report_.deleted_remote += 1;
  return {};
}

Status Executor::delete_local(const SyncAction& action, const Path& local) {
  // One listing without it is not the drive's word that it is gone: the drive is asked again.
  if (!drive_confirms(action.path, DriveSays::Absent)) return {};
  // Only the very file the plan judged unchanged is deleted; a file written since is kept and
  // the next pass sends it.
  LocalFolder& folder = door(ctx_);
  const std::string rel = rel_in(ctx_, local);
  auto now = folder.look(rel);
  if (!now.ok()) return std::move(now).error();
  if (!still_the_planned_file(*now, action.local, action.row)) {
    sync_log().warn("{} a changé localement depuis l'analyse — non supprimé", local.string());
    return {};
  }
  TOLVRANE_TRY(folder.remove_file(rel));
  TOLVRANE_TRY(ctx_.store.remove_entry(action.path, gen_));
  report(ActivityKind::Removed, action.path);
  report_.deleted_local += 1;
  return {};
}

Status Executor::move(const SyncAction& action, const Path& local) {
  const std::string& from = action.from;
  const std::string& key = action.path;
  if (inside_folder_gone_on_drive(key)) {
    // Its folder is gone on the drive and nothing re-creates it in this pass, so neither the
    // MOVE nor a full upload can land. The folder loses its row now; the next pass creates it
    // on the drive again and moves the file into it.
    sync_log().warn("{} : dossier supprimé sur le serveur — déplacement laissé au prochain passage", key);
    kept_.insert(from);
    return {};
  }
  auto now = door(ctx_).look(rel_in(ctx_, local));
  if (!now.ok()) return std::move(now).error();
  if (action.verify || !born_before_row(*now, action.row)) {
    auto same = moved_file_is_the_same(action, local);
    if (!same.ok()) return std::move(same).error();
    if (!*same) return send_instead_of_move(action, local);
  }
  auto moved = ctx_.client.move_to(from, key, false);
  if (moved.ok()) {
    TOLVRANE_TRY(ctx_.store.remove_entry(from, gen_));
    // The drive now holds the content the plan saw under the new name: the row records that
    // local state, so an edit saved since differs from the row and is sent next time.
    std::optional<LocalFile> seen;
    if (action.local && !action.local->is_dir) {
      seen = local_file_of(*action.local);
      seen->seen_at = plan_.walked_at;
    }
    if (seen && action.remote) {
      // Only the file the plan saw under the old name may be recorded under the new one: an
      // edit that landed on the drive before the MOVE went with it.
      auto recorded = refresh_entry_if(ctx_, key, gen_, *seen, *action.remote);
      if (!recorded.ok()) return std::move(recorded).error();
      if (!*recorded) {
        sync_log().warn("{} a changé sur le serveur pendant le déplacement — laissé au prochain passage", key);
        kept_.insert(key);
      }
    } else {
      std::optional<LocalFile> file = seen;
      if (!file && now->has_value() && (*now)->is_file()) file = **now;
      TOLVRANE_TRY(refresh_entry(ctx_, key, gen_, file));
    }
    report(ActivityKind::Moved, key);
    report_.renamed += 1;
    return {};
  }
  sync_log().warn("MOVE {} → {} refusé ({}) — envoi complet", from, key, moved.error().message());
  // A file that appeared at the new name on the drive is never overwritten: the next pass
  // sees both versions and makes a conflict copy.
  auto target = ctx_.client.stat(key);
  if (!target.ok() && target.error().kind() != ErrorKind::NotFound) {
    return std::move(target).error();
  }
  if (target.ok() && target->has_value()) {
    sync_log().warn("{} existe déjà sur le serveur — laissé au prochain passage", key);
    return {};
  }
  auto sent = upload_from(ctx_, key, local, gen_, put_over(nullptr), action.local);
  if (!sent.ok()) return std::move(sent).error();
  if (*sent != SendOutcome::Sent) {
    kept_.insert(key);
    kept_.insert(from);
    return {};
  }
  // The old name goes only while the drive still holds what the plan saw there: an edit landing
  // since (the refusal may have been its lock) is kept.
  auto deleted = delete_drive_file_as_planned(from, action.remote);
  if (!deleted.ok()) return std::move(deleted).error();
  if (*deleted) TOLVRANE_TRY(ctx_.store.remove_entry(from, gen_));
  report(ActivityKind::Uploaded, key);
  report_.sent += 1;
  return {};
}

// A new file with a vanished one's size and time, where the row cannot say whether it is that
// very file: the vanished file's drive bytes are fetched and compared with it.
Result<bool> Executor::moved_file_is_the_same(const SyncAction& action, const Path& local) {
  auto remote = remote_of(action);
  if (!remote.ok()) return std::move(remote).error();
  auto fetched = fetch_to_part(ctx_, **remote, local);
  if (!fetched.ok()) {
    // The old name gone from the drive meanwhile: no rename to make, the file is sent.
    if (fetched.error().kind() == ErrorKind::NotFound) return false;
    return std::move(fetched).error();
  }
  auto likeness = compare_with_local(ctx_, *fetched, local);
  drop_fetched(ctx_, *fetched);
  if (!likeness.ok()) return std::move(likeness).error();
  return *likeness == Likeness::Same;
}

// Not a rename: the new file is sent under its name and the old one deleted on the drive, each
// as its own step would (the old one only while the drive still holds what the plan saw).
Status Executor::send_instead_of_move(const SyncAction& action, const Path& local) {
  auto sent = upload_from(ctx_, action.path, local, gen_, put_over(nullptr), action.local);
  if (!sent.ok()) return std::move(sent).error();
  if (*sent != SendOutcome::Sent) {
    kept_.insert(action.path);
    kept_.insert(action.from);
    return {};
  }
  report(ActivityKind::Uploaded, action.path);
  report_.sent += 1;
  SyncAction old_delete;
  old_delete.path = action.from;
  old_delete.kind = SyncActionKind::DeleteRemote;
  old_delete.remote = action.remote;
  old_delete.row = action.row;
  return delete_remote(old_delete);
}

Result<SyncReport> execute_plan(const PassContext& ctx, const PassPlan& plan) {
  if (!ctx.folder) {
    auto own = with_folder(ctx);
    if (!own.ok()) return std::move(own).error();
    return execute_plan(*own, plan);
  }
  try {
    return Executor(ctx, plan).run();
  } catch (const std::exception& e) {
    // Allocation failures and the like: the pass fails, the program goes on.
    return AppError::other(e.what());
  }
}

}  // namespace tolvrane

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "files.h"
#include "sync/conflict_name.h"
#include "sync/door.h"
#include "sync/executor.h"
#include "sync/paths.h"
#include "sync/transfers.h"

namespace tolvrane {

namespace {

// The same file looking the same, to the nanosecond.
bool same_look(const LocalFile& now, const LocalFile& seen) {
  return now.is_file() && now.looks_like(seen) && now.mtime_ns == seen.mtime_ns;
}

}  // namespace

// Whether a conflict copy may take this name: nothing of that name locally, in either tree
// of the plan, nor on the drive now.
Result<bool> Executor::name_is_free(const std::string& copy_key, const Path& copy_local) const {
  auto there = door(ctx_).look(rel_in(ctx_, copy_local));
  if (!there.ok()) return std::move(there).error();
  if (*there) return false;
  if (plan_.remote.count(copy_key) != 0 || plan_.local.count(copy_key) != 0) {
    return false;
  }
  auto on_drive = ctx_.client.stat(copy_key);
  if (!on_drive.ok()) {
    if (on_drive.error().kind() == ErrorKind::NotFound) {
      return true;
    }
    return std::move(on_drive).error();
  }
  return !on_drive->has_value();
}

// Both sides changed (or both exist without a row). The drive's version is fetched first and
// compared with the local file: the same bytes need no copy (a pass cut short between a
// transfer and its row, a second device holding the same files), and a drive file that is a
// strict beginning of the local one is an upload cut short by a server that writes bodies
// straight into the target, sent again. Otherwise the local file is set aside under a conflict
// name, the fetched version takes the file's own name, and the copy is sent.
Status Executor::conflict(const SyncAction& action, const Path& local) {
  auto remote = remote_of(action);
  if (!remote.ok()) {
    return std::move(remote).error();
  }
  const RemoteEntry& entry = **remote;
  const std::string& key = action.path;
  LocalFolder& folder = door(ctx_);
  const std::string rel = rel_in(ctx_, local);
  auto there = folder.look(rel);
  if (!there.ok()) return std::move(there).error();
  if (!*there) {
    sync_log().warn("{} a disparu localement depuis l'analyse — laissé au prochain passage", local.string());
    kept_.insert(key);
    return {};
  }
  if ((*there)->is_folder()) {
    return set_folder_aside(action, entry, local);
  }

  auto fetched = fetch_to_part(ctx_, entry, local);
  if (!fetched.ok()) {
    return std::move(fetched).error();
  }
  auto looked = folder.look(rel);
  if (looked.ok() && !*looked) {
    // Removed while the drive's version was fetched: nothing to set aside; the next pass takes
    // the drive's version as for any file gone locally.
    drop_fetched(ctx_, *fetched);
    sync_log().warn("{} a disparu localement depuis l'analyse — laissé au prochain passage", local.string());
    kept_.insert(key);
    return {};
  }
  const std::optional<LocalFile> seen =
      looked.ok() && *looked && (*looked)->is_file() ? *looked : std::optional<LocalFile>();
  auto likeness = seen ? compare_with_local(ctx_, *fetched, local) : Result<Likeness>(Likeness::Different);
  // A drive file that begins the local one is taken for a cut upload only when it is this
  // device's own: an upload of it began here and was never recorded. Another device's shorter
  // version is a version like any other.
  if (likeness.ok() && *likeness == Likeness::DrivePrefix && !plan_.uploads.contains(key)) {
    likeness = Likeness::Different;
  }
  if (!likeness.ok() || *likeness != Likeness::Different) {
    drop_fetched(ctx_, *fetched);
    if (!likeness.ok()) {
      return std::move(likeness).error();
    }
    auto again = folder.look(rel);
    if (!again.ok() || !*again || !same_look(**again, *seen)) {
      sync_log().warn("{} a changé localement pendant la comparaison — laissé au prochain passage", local.string());
      kept_.insert(key);
      return {};
    }
    if (*likeness == Likeness::Same) {
      // Both sides hold the same bytes: they agree, and only the row was missing or stale.
      return record_file_row(ctx_, entry, *seen, gen_);
    }
    sync_log().warn("{} : la version du serveur est un début du fichier local (envoi interrompu) — nouvel envoi",
                    key);
    return upload(action, local);
  }
  // Setting aside loses nothing, so the file is set aside as it is now, saved again since the
  // plan or not (what the user saved last is the copy); set_aside refuses anything but a file or
  // a folder there, a link above all.

  auto aside = set_aside(entry, local);
  if (!aside.ok()) {
    drop_fetched(ctx_, *fetched);
    return std::move(aside).error();
  }
  // The drive's version takes the file's own name; the name was just freed, so anything found
  // there now was written since and is left alone.
  auto outcome = put_in_place(ctx_, entry, *fetched, local, ExpectedLocal{}, gen_);
  if (!outcome.ok()) {
    return std::move(outcome).error();
  }
  const bool received = *outcome == TransferOutcome::Done;
  if (!received) {
    kept_.insert(key);
  }
  TOLVRANE_TRY(send_copy(entry, *aside));
  report(ActivityKind::Conflict, key);
  report_.conflicts.push_back(aside->name);
  if (received) report_.received += 1;
  return {};
}

// The conflict copy sent under its name. Some servers refuse names far shorter than the local
// file systems take (with a 4xx, or a 500): refused for a reason of its own, the copy is given a
// shorter conflict name here and sent once more; refused again, it is left out (it stays here,
// listed with its reason, and the next pass tries again).
Status Executor::send_copy(const RemoteEntry& entry, SetAside& aside) {
  // The shortest name limit in common use (an encrypted home folder's).
  constexpr std::size_t kShortName = 143;
  const LocalEntry* set = aside.file ? &*aside.file : nullptr;
  auto sent = upload_from(ctx_, aside.key, aside.local, gen_, put_over(nullptr), set);
  // Only a refusal the server answered: after a cut connection part of the copy may be there.
  if (!sent.ok() && sent.error().kind() != ErrorKind::Network && aside.name.size() > kShortName &&
      concerns_item_alone(aside.key, &aside.local, sent.error())) {
    auto shorter = set_aside(entry, aside.local, kShortName);
    if (shorter.ok()) {
      // Nothing landed under the refused name: its note of an upload begun goes.
      TOLVRANE_TRY(ctx_.store.end_upload(aside.key, gen_));
      sync_log().info("{} refusé par le serveur ({}) — copie renommée {}", aside.key, sent.error().message(),
                      shorter->name);
      aside = std::move(shorter).value();
      set = aside.file ? &*aside.file : nullptr;
      sent = upload_from(ctx_, aside.key, aside.local, gen_, put_over(nullptr), set);
    }
  }
  if (!sent.ok()) return skip_if_item_failure(aside.key, std::move(sent).error(), false, &aside.local);
  if (*sent != SendOutcome::Sent) kept_.insert(aside.key);
  return {};
}

// A drive file meeting a local folder of its name: the folder is set aside whole, the drive's
// file takes the name; the next pass creates the folder on the drive under its new name.
Status Executor::set_folder_aside(const SyncAction& action, const RemoteEntry& entry, const Path& local) {
  auto aside = set_aside(entry, local);
  if (!aside.ok()) return std::move(aside).error();
  auto outcome = download_to(ctx_, entry, local, ExpectedLocal{}, gen_);
  if (!outcome.ok()) {
    return std::move(outcome).error();
  }
  const bool received = *outcome == TransferOutcome::Done;
  if (!received) {
    kept_.insert(action.path);
  }
  report(ActivityKind::Conflict, action.path);
  report_.conflicts.push_back(aside->name);
  if (received) report_.received += 1;
  return {};
}

// Renames the local item to the first free conflict name of this minute, never over anything.
Result<Executor::SetAside> Executor::set_aside(const RemoteEntry& entry, const Path& local, std::size_t max_name) {
  const std::string word = conflict_device_word(ctx_.device_name);
  const std::string date = conflict_date(std::time(nullptr));
  // The drive path's own name, as every local name: a display name is the server's label, and
  // taken as a name it could reach into another folder or out of the local one.
  const std::string name = last_piece(entry.path);
  LocalFolder& folder = door(ctx_);
  const std::string rel = rel_in(ctx_, local);
  // What is set aside: a file or a folder, never a link (the walks never sync one, so one there
  // now was put in place since; renamed, its copy would be sent through it).
  auto there = folder.look(rel);
  if (!there.ok()) return AppError::system(fmt::format("mise à l'écart de {}", local.string()), there.error().cause());
  if (!*there) return AppError::system(fmt::format("mise à l'écart de {}", local.string()), ENOENT);
  if (!(*there)->is_file() && !(*there)->is_folder()) {
    return AppError::system(fmt::format("mise à l'écart de {}", local.string()), ELOOP);
  }
  std::optional<LocalEntry> seen;
  if ((*there)->is_file()) seen = local_entry_of(**there);
  constexpr unsigned kMaxCounter = 1000;
  for (unsigned counter = 1;; ++counter) {
    if (counter > kMaxCounter) {
      return AppError::system(fmt::format("mise à l'écart de {}", local.string()), EEXIST);
    }
    std::string copy_name = conflict_name(name, word, date, counter, max_name);
    std::string copy_key = conflict_remote_path(entry.path, ctx_.sync_zone, copy_name);
    auto copy_local = local_path_for(ctx_.sync_root, ctx_.sync_zone, copy_key);
    if (!copy_local.ok()) {
      return std::move(copy_local).error();
    }
    auto free = name_is_free(copy_key, *copy_local);
    if (!free.ok()) {
      return std::move(free).error();
    }
    if (!*free) {
      continue;
    }
    auto renamed = folder.rename_no_replace(rel, rel_in(ctx_, *copy_local));
    if (renamed.ok()) {
      return SetAside{std::move(copy_name), std::move(copy_key), std::move(copy_local).value(), seen};
    }
    if (renamed.error().kind() != ErrorKind::AlreadyExists) {
      return AppError::system(fmt::format("mise à l'écart de {}", local.string()), renamed.error().cause());
    }
  }
}

}  // namespace tolvrane

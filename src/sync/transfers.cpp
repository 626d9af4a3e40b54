#include "sync/transfers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "files.h"
#include "log.h"
#include "sync/door.h"
#include "sync/fs_clock.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/planning.h"
#include "sync/reserved_names.h"
#include "webdav/entity_tag.h"

namespace tolvrane {

namespace {

constexpr std::uint64_t kNoPercent = std::numeric_limits<std::uint64_t>::max();

// Whether the file system of the folder `dir` has `size` bytes free for this user, in whole
// blocks. Yes when it does not say.
bool room_for(int dir, std::uint64_t size) {
  struct statvfs fs {};
  if (::fstatvfs(dir, &fs) != 0 || fs.f_frsize == 0 || fs.f_blocks == 0) return true;
  const std::uint64_t block = fs.f_frsize;
  const std::uint64_t needed = size / block + (size % block != 0 ? 1 : 0);
  return needed <= static_cast<std::uint64_t>(fs.f_bavail);
}

spdlog::logger& sync_log() { return logging::logger("tolvrane_drive_lib::sync"); }

std::optional<std::int64_t> as_row_number(std::optional<std::uint64_t> v) {
  if (!v) {
    return std::nullopt;
  }
  if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(*v);
}

// When a file is read, on the file system's clock: the row compares it with the file's own times.
std::int64_t clock_seconds() { return fs_clock_seconds(); }

// What the open file `fd` looks like, from the descriptor itself.
std::optional<LocalFile> file_of_fd(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  return local_file_from(sx);
}

// Reads up to `size` bytes; fewer only at the end of the file.
ssize_t read_full(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::uint64_t whole_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) {
    return 0;
  }
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(done, std::uint64_t{100}, &scaled)) {
    scaled = std::numeric_limits<std::uint64_t>::max();
  }
  return scaled / total;
}

Result<Fetched> fetch_to_part(const PassContext& ctx, const RemoteEntry& entry, const std::filesystem::path& target) {
  // The local folder itself gone since planning (removed, its disk unplugged): creating the
  // target's parents would bring it back nearly empty, and the next pass would read every file
  // missing from it as deleted by the user.
  TOLVRANE_TRY(check_local_root(ctx.sync_root));
  LocalFolder& folder = door(ctx);
  const std::filesystem::path parent = target.parent_path();
  // Every piece below the root is opened without following a link: a folder moved away and
  // left as a link would have the drive's files written outside the local folder.
  const std::string parent_rel = rel_in(ctx, parent);
  auto made = folder.create_file(parent_rel, kPartPrefix, kPartSuffix);
  // The folder is made only when missing: most downloads go into a folder already there.
  if (!made.ok() && made.error().system_errno() == ENOENT) {
    TOLVRANE_TRY(folder.make_folders(parent_rel));
    made = folder.create_file(parent_rel, kPartPrefix, kPartSuffix);
  }
  if (!made.ok()) return std::move(made).error();
  const std::string part_rel = parent_rel.empty() ? made->name : parent_rel + "/" + made->name;
  const std::filesystem::path temp = parent / made->name;
  auto drop = [&] { (void)folder.remove_file(part_rel); };
  // A file the local disk has no room for is not fetched: the disk would refuse it only once
  // full again, at every pass. (Asked of the new file, which lies on the target's file system.)
  if (entry.size && !room_for(made->fd.get(), *entry.size)) {
    drop();
    return AppError::system(fmt::format("place insuffisante pour {} ({} octets à recevoir)", target.string(), *entry.size),
                            ENOSPC);
  }
  // The file is written from here on: its time cannot lie before this moment, so its row counts
  // as read within the second of its last write (see the row's local_seen_at). The moment is the
  // one the file system gave the new file, the clock its later times and its birth time come from.
  std::int64_t started = clock_seconds();
  if (auto made_at = file_of_fd(made->fd.get())) started = made_at->mtime;

  const std::string name = last_piece(entry.path);  // the name the file is written under
  auto events = ctx.events;
  std::uint64_t last_percent = kNoPercent;
  auto on_progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    std::uint64_t percent = total ? whole_percent(done, *total) : 0;
    if (percent == last_percent) {
      return;
    }
    last_percent = percent;
    if (events) {
      events->emit_progress(TransferProgress{name, Direction::Down, done, total});
    }
  };

  // If the folder goes while the body arrives, the rename into place fails rather than
  // bringing the folder back.
  auto got = ctx.client.get_into(entry.path, made->fd.get(), temp, on_progress);
  if (!got.ok()) {
    drop();
    return std::move(got).error();
  }
  // Flushed before the rename, so that a machine that stops never finds a file in place whose
  // content was only in memory; what is recorded is the file as written.
  int rc = ::fsync(made->fd.get());
  std::optional<LocalFile> written;
  if (rc == 0) {
    written = file_of_fd(made->fd.get());
    if (!written) rc = -1;
  }
  if (rc == 0) rc = ::close(made->fd.release());
  if (rc != 0) {
    const int err = errno;
    drop();
    return AppError::system(fmt::format("écriture de {}", temp.string()), err);
  }
  written->seen_at = started;
  return Fetched{temp, part_rel, *written};
}

void drop_fetched(const PassContext& ctx, const Fetched& fetched) { (void)door(ctx).remove_file(fetched.part_rel); }

Result<TransferOutcome> put_in_place(const PassContext& ctx, const RemoteEntry& entry, const Fetched& fetched,
                                     const std::filesystem::path& target, const ExpectedLocal& expected,
                                     PassGeneration generation) {
  LocalFolder& folder = door(ctx);
  const std::string target_rel = rel_in(ctx, target);
  auto drop = [&] { drop_fetched(ctx, fetched); };
  // The local file may have changed while the body arrived: only a target that still looks as
  // the pass saw it is replaced; anything else waits for the next pass to decide.
  if (!expected.file) {
    auto renamed = folder.rename_no_replace(fetched.part_rel, target_rel);
    if (!renamed.ok()) {
      drop();
      if (renamed.error().kind() == ErrorKind::AlreadyExists) {
        sync_log().warn("{} est apparu localement pendant le téléchargement — laissé au prochain passage",
                        target.string());
        return TransferOutcome::Skipped;
      }
      return AppError::system(fmt::format("écriture de {}", target.string()), renamed.error().cause());
    }
  } else {
    auto now = folder.look(target_rel);
    if (!now.ok()) {
      drop();
      return std::move(now).error();
    }
    if (!still_the_planned_file(*now, expected.file, expected.row)) {
      drop();
      sync_log().warn("{} a changé localement pendant le téléchargement — laissé au prochain passage",
                      target.string());
      return TransferOutcome::Skipped;
    }
    auto held = folder.held_by_another_program(target_rel);
    if (held.ok() && *held) {
      drop();
      sync_log().warn("{} est verrouillé par une autre application — remplacement laissé au prochain passage",
                      target.string());
      return TransferOutcome::Skipped;
    }
    auto replaced = folder.replace(fetched.part_rel, target_rel);
    if (!replaced.ok()) {
      drop();
      return AppError::system(fmt::format("écriture de {}", target.string()), replaced.error().cause());
    }
  }
  TOLVRANE_TRY(record_file_row(ctx, entry, fetched.written, generation));
  return TransferOutcome::Done;
}

Result<TransferOutcome> download_to(const PassContext& ctx, const RemoteEntry& entry,
                                    const std::filesystem::path& target, const ExpectedLocal& expected,
                                    PassGeneration generation) {
  auto fetched = fetch_to_part(ctx, entry, target);
  if (!fetched.ok()) {
    return std::move(fetched).error();
  }
  return put_in_place(ctx, entry, *fetched, target, expected, generation);
}

Status record_file_row(const PassContext& ctx, const RemoteEntry& entry, const LocalFile& local,
                       PassGeneration generation) {
  EntryRow row;
  row.path = entry.path;
  row.is_dir = false;
  row.remote_size = as_row_number(entry.size);
  row.remote_mtime = entry.lastModified;
  row.remote_etag = entry.etag;
  set_local_side(row, local);
  return ctx.store.upsert_entry(row, generation);
}

Result<Likeness> compare_with_local(const PassContext& ctx, const Fetched& fetched, const std::filesystem::path& local) {
  auto read_error = [](const std::filesystem::path& path, int err) {
    return AppError::system(fmt::format("lecture de {}", path.string()), err);
  };
  LocalFolder& folder = door(ctx);
  auto drive = folder.open_file(fetched.part_rel);
  if (!drive.ok()) return std::move(drive).error();
  auto mine = folder.open_file(rel_in(ctx, local));
  if (!mine.ok()) {
    // Anything but a regular file there now (a folder, a link, a FIFO) holds other bytes.
    const int err = mine.error().system_errno();
    if (err == EISDIR || err == EINVAL || err == ELOOP) return Likeness::Different;
    return std::move(mine).error();
  }
  if (drive->file.size > mine->file.size) return Likeness::Different;
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<char> a(kPiece);
  std::vector<char> b(kPiece);
  for (;;) {
    const ssize_t na = read_full(drive->fd.get(), a.data(), kPiece);
    if (na < 0) return read_error(fetched.part, errno);
    if (na == 0) break;
    const ssize_t nb = read_full(mine->fd.get(), b.data(), static_cast<std::size_t>(na));
    if (nb < 0) return read_error(local, errno);
    if (nb != na || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0) return Likeness::Different;
  }
  // The drive's file has ended: the same when the local one ends too.
  char probe = 0;
  const ssize_t more = read_full(mine->fd.get(), &probe, 1);
  if (more < 0) return read_error(local, errno);
  return more == 0 ? Likeness::Same : Likeness::DrivePrefix;
}

namespace {

// After a 412 to a request holding the drive's file to a weak tag: whether the drive still holds
// that very version (a server that compares the If header's tag strongly refuses it for the
// planned file too). A failed read-back counts as no.
bool still_weakly_tagged(const PassContext& ctx, std::string_view remote_path, const PutCondition& condition) {
  auto now = ctx.client.stat(remote_path);
  return now.ok() && *now && !(*now)->is_dir && (*now)->etag && !tags_differ((*now)->etag, condition.if_weak_tag) &&
         (*now)->lastModified == condition.unmodified_since;
}

// A conditional request (a PUT or a DELETE over the planned drive file), sent once more without
// its weak tag when the server refused it (412) while the drive still holds that very version;
// otherwise the refusal stands.
Status send_conditional(const PassContext& ctx, std::string_view remote_path, const PutCondition& condition,
                        const std::function<Status(const PutCondition&)>& send) {
  Status done = send(condition);
  if (!done.ok() && is_precondition_failed(done.error()) && condition.if_weak_tag &&
      still_weakly_tagged(ctx, remote_path, condition)) {
    PutCondition untagged = condition;
    untagged.if_weak_tag.reset();
    done = send(untagged);
  }
  return done;
}

}  // namespace

PutCondition put_over(const RemoteEntry* planned) {
  PutCondition condition;
  if (!planned) {
    condition.must_be_absent = true;
  } else {
    condition.unmodified_since = planned->lastModified;
    // A weak tag never matches an If-Match (its comparison is the strong one): it goes in the
    // WebDAV If header, compared weakly. Apache calls a file's tag weak for the second after its
    // last write, which is when another device's edit is likeliest to land.
    if (planned->etag && !EntityTag(*planned->etag).weak()) {
      condition.if_match = planned->etag;
    } else if (planned->etag && EntityTag(*planned->etag).listable_weak()) {
      condition.if_weak_tag = planned->etag;
    }
  }
  return condition;
}

Result<bool> delete_listed_file(const PassContext& ctx, std::string_view remote_path, const RemoteEntry* planned,
                                bool* already_gone) {
  // With no planned version there is nothing to hold it to (put_over's "absent" is not one).
  const PutCondition condition = planned ? put_over(planned) : PutCondition{};
  auto deleted = send_conditional(ctx, remote_path, condition, [&](const PutCondition& c) {
    return ctx.client.delete_path(remote_path, ItemKind::File, c);
  });
  if (deleted.ok()) return true;
  if (deleted.error().kind() == ErrorKind::NotFound) {
    if (already_gone) *already_gone = true;
    return true;
  }
  if (is_precondition_failed(deleted.error())) return false;
  return std::move(deleted).error();
}

bool same_drive_file(const RemoteEntry& now, const RemoteEntry& planned) {
  return now.size == planned.size && now.lastModified == planned.lastModified && !tags_differ(now.etag, planned.etag);
}

namespace {

// The local file changed (or went, or became a folder) while it was sent: what the drive shows
// now is what this upload left there, kept with the note of the upload, so that the next pass
// sends the current bytes over it, or deletes it on the drive when the local file is gone.
Status note_left_on_drive(const PassContext& ctx, std::string_view remote_path, PassGeneration generation) {
  auto now = ctx.client.stat(remote_path);
  if (!now.ok()) {
    if (now.error().kind() == ErrorKind::NotFound) return {};
    return std::move(now).error();
  }
  if (!now->has_value()) return {};
  return ctx.store.note_upload_left(remote_path, as_row_number((*now)->size), (*now)->lastModified, (*now)->etag,
                                    generation);
}

// The same file, looking as it did when it was opened, to the nanosecond.
bool same_as_opened(const std::optional<LocalFile>& now, const LocalFile& opened) {
  return now && now->is_file() && now->looks_like(opened) && now->mtime_ns == opened.mtime_ns;
}

}  // namespace

Result<std::optional<LocalFile>> send_file(const PassContext& ctx, std::string_view remote_path,
                                           const std::filesystem::path& local, PassGeneration generation,
                                           const PutCondition& condition, SendOutcome* outcome,
                                           const LocalEntry* planned) {
  const std::string name = last_piece(remote_path);
  auto events = ctx.events;
  std::uint64_t last_percent = kNoPercent;
  auto on_progress = [&](std::uint64_t sent, std::uint64_t total) {
    std::uint64_t percent = whole_percent(sent, total);
    if (percent == last_percent) {
      return;
    }
    last_percent = percent;
    if (events) {
      events->emit_progress(TransferProgress{name, Direction::Up, sent, total});
    }
  };
  if (outcome) *outcome = SendOutcome::Sent;
  LocalFolder& folder = door(ctx);
  const std::string rel = rel_in(ctx, local);
  // Opened through the door (no link at any piece), and checked to be the file the step was
  // planned from before a byte goes: the bytes sent are those of the file checked.
  auto opened = folder.open_file(rel);
  if (!opened.ok()) return std::move(opened).error();
  if (planned && !still_the_planned_file(opened->file, planned, nullptr)) {
    sync_log().warn("{} a changé localement depuis l'analyse — envoi laissé au prochain passage", remote_path);
    if (outcome) *outcome = SendOutcome::LocalChanged;
    return std::optional<LocalFile>();
  }
  const LocalFile read = opened->file;
  // Noted before the PUT: a drive file this upload leaves cut short (a server writing the body
  // straight into its target) is then known as this device's own.
  TOLVRANE_TRY(ctx.store.begin_upload(remote_path, generation));
  auto uploaded = send_conditional(ctx, remote_path, condition, [&](const PutCondition& c) {
    return ctx.client.put_from(opened->fd.get(), read.size, remote_path, on_progress, c);
  });
  // The file as it is now, against what was read before sending.
  const auto changed = [&] {
    auto now = folder.look(rel);
    return !now.ok() || !same_as_opened(*now, read);
  };
  if (!uploaded.ok()) {
    if (is_precondition_failed(uploaded.error())) {
      sync_log().warn("{} a changé sur le serveur depuis l'analyse — envoi laissé au prochain passage", remote_path);
      // Refused before any byte was written: the drive's file is another writer's, never a cut
      // upload of ours, and the next pass must weigh it as such.
      TOLVRANE_TRY(ctx.store.end_upload(remote_path, generation));
      if (outcome) *outcome = SendOutcome::DriveChanged;
      return std::optional<LocalFile>();
    }
    if (changed()) TOLVRANE_TRY(note_left_on_drive(ctx, remote_path, generation));
    return std::move(uploaded).error();
  }
  if (changed()) {
    auto now = folder.look(rel);
    if (now.ok() && *now && (*now)->is_file()) {
      sync_log().warn("{} a changé localement pendant l'envoi — renvoyé au prochain passage", remote_path);
    } else {
      sync_log().warn(
          "{} a disparu localement pendant l'envoi — la version envoyée sera retirée du serveur au prochain passage",
          remote_path);
    }
    TOLVRANE_TRY(note_left_on_drive(ctx, remote_path, generation));
    if (outcome) *outcome = SendOutcome::LocalChanged;
    return std::optional<LocalFile>();
  }
  // The row keeps what was read before sending.
  return std::optional<LocalFile>(read);
}

Result<SendOutcome> upload_from(const PassContext& ctx, std::string_view remote_path,
                                const std::filesystem::path& local, PassGeneration generation,
                                const PutCondition& condition, const LocalEntry* planned) {
  SendOutcome outcome = SendOutcome::Sent;
  auto sent = send_file(ctx, remote_path, local, generation, condition, &outcome, planned);
  if (!sent.ok()) {
    return std::move(sent).error();
  }
  if (!*sent) return outcome;
  TOLVRANE_TRY(refresh_entry(ctx, remote_path, generation, **sent));
  return SendOutcome::Sent;
}

Status refresh_entry(const PassContext& ctx, std::string_view remote_path, PassGeneration generation,
                     std::optional<LocalFile> local) {
  auto remote = ctx.client.stat(remote_path);
  if (!remote.ok()) {
    return std::move(remote).error();
  }
  if (local && remote->has_value() && (*remote)->size && *(*remote)->size != local->size) {
    // Another version landed on the drive just after these bytes: recorded against them, it would
    // read as agreed and the next edit here would go over it. Without a row (and without the note
    // of this upload, which did arrive whole) the next pass compares both sides again.
    sync_log().warn("le serveur tient pour {} une autre version que le fichier local — comparé au prochain passage",
                    remote_path);
    return ctx.store.end_upload(remote_path, generation);
  }
  EntryRow row;
  row.path = std::string(remote_path);
  row.is_dir = false;
  if (remote->has_value()) {
    row.remote_size = as_row_number((*remote)->size);
    row.remote_mtime = (*remote)->lastModified;
    row.remote_etag = (*remote)->etag;
  }
  if (local) {
    set_local_side(row, *local);
  }
  return ctx.store.upsert_entry(row, generation);
}

Result<bool> refresh_entry_if(const PassContext& ctx, std::string_view remote_path, PassGeneration generation,
                              const LocalFile& sent, const RemoteEntry& expected) {
  auto remote = ctx.client.stat(remote_path);
  if (!remote.ok()) {
    if (remote.error().kind() == ErrorKind::NotFound) return false;
    return std::move(remote).error();
  }
  if (!remote->has_value() || !same_drive_file(**remote, expected)) return false;
  EntryRow row;
  row.path = std::string(remote_path);
  row.is_dir = false;
  row.remote_size = as_row_number((*remote)->size);
  row.remote_mtime = (*remote)->lastModified;
  row.remote_etag = (*remote)->etag;
  set_local_side(row, sent);
  TOLVRANE_TRY(ctx.store.upsert_entry(row, generation));
  return true;
}

namespace {

Status run_guarded(const std::function<Status()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    // An allocation failure and the like fails this upload, as it would on the pass's thread.
    return AppError::other(e.what());
  }
}

}  // namespace

// One thread, one job at a time: the pass posts a read-back and later waits for its result.
struct PendingReadBack::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<Status()> job;   // posted, not yet taken
  std::optional<Status> result;  // the last job's, until taken
  bool stop = false;
  std::thread thread{[this] { loop(); }};  // last: everything it uses exists before it starts

  ~Worker() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    // A job posted or under way is carried out first: its request and its row write end here.
    thread.join();
  }

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || job; });
      if (!job) return;
      auto current = std::move(job);
      job = nullptr;
      lock.unlock();
      Status status = run_guarded(current);
      lock.lock();
      result = std::move(status);
      changed.notify_all();
    }
  }

  void post(std::function<Status()> next) {
    {
      std::lock_guard lock(mutex);
      job = std::move(next);
      result.reset();
    }
    changed.notify_all();
  }

  Status wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return result.has_value(); });
    Status status = std::move(*result);
    result.reset();
    return status;
  }
};

PendingReadBack::PendingReadBack(const PassContext& ctx, PassGeneration generation)
    : ctx_(ctx), generation_(generation) {}

PendingReadBack::~PendingReadBack() = default;

void PendingReadBack::start(std::string_view remote_path, const LocalFile& sent) {
  (void)finish();
  std::string path(remote_path);
  std::function<Status()> job = [&ctx = ctx_, generation = generation_, path, sent] {
    return refresh_entry(ctx, path, generation, sent);
  };
  if (!worker_) {
    try {
      worker_ = std::make_unique<Worker>();
    } catch (const std::system_error&) {
      // No thread to be had: the read-back runs here, without the overlap.
    }
  }
  if (worker_) {
    worker_->post(std::move(job));
  } else {
    inline_result_ = run_guarded(job);
  }
  path_ = std::move(path);
}

std::optional<PendingReadBack::Finished> PendingReadBack::finish() {
  if (!path_) {
    return std::nullopt;
  }
  Status status = inline_result_ ? std::move(*inline_result_) : worker_->wait();
  inline_result_.reset();
  Finished out{std::move(*path_), std::move(status)};
  path_.reset();
  return out;
}

}  // namespace tolvrane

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

LocalStat stat_of(const struct stat& st) {
  // Before 1970 counts as 0, as in the local walk: otherwise such a file would never compare
  // as unchanged and would be sent again at every pass.
  std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return LocalStat{static_cast<std::uint64_t>(st.st_size), mtime, static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino), std::nullopt, static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// When a file is read, on the file system's clock: the row compares it with the file's own times.
std::int64_t clock_seconds() { return fs_clock_seconds(); }

std::optional<std::int64_t> as_row_bits(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// The local side of a row: the file as read, which file it was and when it was read.
void set_local_side(EntryRow& row, const LocalStat& local) {
  row.local_size = as_row_number(local.size);
  row.local_mtime = local.mtime;
  row.local_seen_at = local.seen_at;
  row.local_dev = as_row_bits(local.dev);
  row.local_ino = as_row_bits(local.ino);
  row.local_mtime_ns = local.mtime_ns;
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

std::optional<LocalStat> local_stat(const std::filesystem::path& path) {
  struct stat st {};
  const std::int64_t seen_at = clock_seconds();
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  LocalStat out = stat_of(st);
  out.seen_at = seen_at;
  return out;
}

Result<files::UniqueFd> open_parent_in_root(const std::filesystem::path& sync_root, const std::filesystem::path& path,
                                            bool create) {
  return files::open_folder_below(sync_root, path.parent_path().lexically_relative(sync_root), create);
}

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
  const std::filesystem::path parent = target.parent_path();
  // Every piece below the root is opened without following a link: a folder moved away and
  // left as a link would have the drive's files written outside the local folder.
  auto folder = open_parent_in_root(ctx.sync_root, target, true);
  if (!folder.ok()) return std::move(folder).error();
  auto dir = std::make_shared<files::UniqueFd>(std::move(folder).value());
  // A file the local disk has no room for is not fetched: the disk would refuse it only once
  // full again, at every pass.
  if (entry.size && !room_for(dir->get(), *entry.size)) {
    return AppError::system(fmt::format("place insuffisante pour {} ({} octets à recevoir)", target.string(), *entry.size),
                            ENOSPC);
  }
  auto made = files::create_temporary_in(dir->get(), parent, kPartPrefix, kPartSuffix);
  if (!made.ok()) return std::move(made).error();
  const std::filesystem::path temp = parent / made->name;
  auto drop = [&] { (void)::unlinkat(dir->get(), made->name.c_str(), 0); };
  // The file is written from here on: its time cannot lie before this moment, so its row counts
  // as read within the second of its last write (see the row's local_seen_at). The moment is the
  // one the file system gave the new file, the clock its later times and its birth time come from.
  std::int64_t started = clock_seconds();
  if (struct stat made_at {}; ::fstat(made->fd.get(), &made_at) == 0) {
    started = static_cast<std::int64_t>(made_at.st_mtim.tv_sec);
  }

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
  // content was only in memory; the size and time recorded are those of the file as written.
  struct stat st {};
  int rc = ::fsync(made->fd.get());
  if (rc == 0) rc = ::fstat(made->fd.get(), &st);
  if (rc == 0) rc = ::close(made->fd.release());
  if (rc != 0) {
    const int err = errno;
    drop();
    return AppError::system(fmt::format("écriture de {}", temp.string()), err);
  }
  LocalStat written = stat_of(st);
  written.seen_at = started;
  return Fetched{temp, written, std::move(dir), std::move(made->name)};
}

namespace {

// The file as it is now in its folder, the name itself (a link is not a file).
std::optional<LocalStat> stat_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stat_of(st);
}

// Whether another program holds the file locked: a flock, or a POSIX record lock of any part of
// it (asked with F_OFD_GETLK, which sees the locks of every other open file, this process's own
// POSIX locks included). A file that cannot be opened to ask is left to the rename.
bool locked_by_another(int dir, const char* name) {
  files::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  // The probe's own flock goes with its descriptor.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

}  // namespace

Result<TransferOutcome> put_in_place(const PassContext& ctx, const RemoteEntry& entry, const Fetched& fetched,
                                     const std::filesystem::path& target, const ExpectedLocal& expected,
                                     PassGeneration generation) {
  const int dir = fetched.folder->get();
  const char* part = fetched.part_name.c_str();
  const std::string name = target.filename().string();
  auto drop = [&] { (void)::unlinkat(dir, part, 0); };
  // The local file may have changed while the body arrived: only a target that still looks as
  // the pass saw it is replaced; anything else waits for the next pass to decide.
  if (!expected.file) {
    auto renamed = files::rename_no_replace_at(dir, part, dir, name.c_str());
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
    const auto now = stat_at(dir, name.c_str());
    if (now != expected.file ||
        (now && expected.row && !file_unchanged_since_row(*expected.row, now->size, now->mtime, now->mtime_ns))) {
      drop();
      sync_log().warn("{} a changé localement pendant le téléchargement — laissé au prochain passage",
                      target.string());
      return TransferOutcome::Skipped;
    }
    if (locked_by_another(dir, name.c_str())) {
      drop();
      sync_log().warn("{} est verrouillé par une autre application — remplacement laissé au prochain passage",
                      target.string());
      return TransferOutcome::Skipped;
    }
    if (::renameat(dir, part, dir, name.c_str()) != 0) {
      const int err = errno;
      drop();
      return AppError::system(fmt::format("écriture de {}", target.string()), err);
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

Status record_file_row(const PassContext& ctx, const RemoteEntry& entry, const LocalStat& local,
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

Result<Likeness> compare_with_local(const std::filesystem::path& fetched, const std::filesystem::path& local) {
  auto read_error = [](const std::filesystem::path& path, int err) {
    return AppError::system(fmt::format("lecture de {}", path.string()), err);
  };
  files::UniqueFd drive(::open(fetched.c_str(), O_RDONLY | O_CLOEXEC));
  if (drive.get() < 0) return read_error(fetched, errno);
  // O_NONBLOCK: a FIFO put in the file's place since planning cannot block the pass.
  files::UniqueFd mine(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (mine.get() < 0) return read_error(local, errno);
  struct stat ds {};
  struct stat ls {};
  if (::fstat(drive.get(), &ds) != 0) return read_error(fetched, errno);
  if (::fstat(mine.get(), &ls) != 0) return read_error(local, errno);
  if (!S_ISREG(ls.st_mode) || ds.st_size > ls.st_size) return Likeness::Different;
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<char> a(kPiece);
  std::vector<char> b(kPiece);
  for (;;) {
    const ssize_t na = read_full(drive.get(), a.data(), kPiece);
    if (na < 0) return read_error(fetched, errno);
    if (na == 0) break;
    const ssize_t nb = read_full(mine.get(), b.data(), static_cast<std::size_t>(na));
    if (nb < 0) return read_error(local, errno);
    if (nb != na || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0) return Likeness::Different;
  }
  // The drive's file has ended: the same when the local one ends too.
  char probe = 0;
  const ssize_t more = read_full(mine.get(), &probe, 1);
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
  auto deleted = ctx.client.delete_path(remote_path, ItemKind::File, condition);
  if (!deleted.ok() && is_precondition_failed(deleted.error()) && condition.if_weak_tag &&
      still_weakly_tagged(ctx, remote_path, condition)) {
    PutCondition untagged = condition;
    untagged.if_weak_tag.reset();
    deleted = ctx.client.delete_path(remote_path, ItemKind::File, untagged);
  }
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

// The client reads the process clock before the file; the row keeps that moment on the file
// system's clock.
LocalStat sent_stat(const UploadedFile& file) {
  return LocalStat{file.size, file.mtime < 0 ? 0 : file.mtime, file.dev, file.ino, on_fs_clock(file.seen_at),
                   file.mtime_ns};
}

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

}  // namespace

Result<std::optional<LocalStat>> send_file(const PassContext& ctx, std::string_view remote_path,
                                           const std::filesystem::path& local, PassGeneration generation,
                                           const PutCondition& condition, SendOutcome* outcome) {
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
  // Noted before the PUT: a drive file this upload leaves cut short (a server writing the body
  // straight into its target) is then known as this device's own.
  TOLVRANE_TRY(ctx.store.begin_upload(remote_path, generation));
  std::optional<UploadedFile> opened;
  UploadedFile read{};
  auto uploaded = ctx.client.put_file(local, remote_path, on_progress, condition, &read);
  if (!uploaded.ok() && is_precondition_failed(uploaded.error()) && condition.if_weak_tag &&
      still_weakly_tagged(ctx, remote_path, condition)) {
    // Then the PUT goes again as it would without a tag; otherwise the refusal stands (and the
    // note ends below, as for any 412).
    PutCondition untagged = condition;
    untagged.if_weak_tag.reset();
    read = UploadedFile{};
    uploaded = ctx.client.put_file(local, remote_path, on_progress, untagged, &read);
  }
  if (read.seen_at != 0) opened = read;
  // The file as it is now, against what was read before sending.
  const auto changed = [&] {
    return opened && local_stat(local) != std::optional<LocalStat>(sent_stat(*opened));
  };
  if (!uploaded.ok()) {
    if (is_precondition_failed(uploaded.error())) {
      sync_log().warn("{} a changé sur le serveur depuis l'analyse — envoi laissé au prochain passage", remote_path);
      // Refused before any byte was written: the drive's file is another writer's, never a cut
      // upload of ours, and the next pass must weigh it as such.
      TOLVRANE_TRY(ctx.store.end_upload(remote_path, generation));
      if (outcome) *outcome = SendOutcome::DriveChanged;
      return std::optional<LocalStat>();
    }
    if (changed()) TOLVRANE_TRY(note_left_on_drive(ctx, remote_path, generation));
    return std::move(uploaded).error();
  }
  if (changed()) {
    if (local_stat(local)) {
      sync_log().warn("{} a changé localement pendant l'envoi — renvoyé au prochain passage", remote_path);
    } else {
      sync_log().warn(
          "{} a disparu localement pendant l'envoi — la version envoyée sera retirée du serveur au prochain passage",
          remote_path);
    }
    TOLVRANE_TRY(note_left_on_drive(ctx, remote_path, generation));
    if (outcome) *outcome = SendOutcome::LocalChanged;
    return std::optional<LocalStat>();
  }
  // The row keeps what was read before sending.
  return std::optional<LocalStat>(sent_stat(*uploaded));
}

Result<SendOutcome> upload_from(const PassContext& ctx, std::string_view remote_path,
                                const std::filesystem::path& local, PassGeneration generation,
                                const PutCondition& condition) {
  SendOutcome outcome = SendOutcome::Sent;
  auto sent = send_file(ctx, remote_path, local, generation, condition, &outcome);
  if (!sent.ok()) {
    return std::move(sent).error();
  }
  if (!*sent) return outcome;
  TOLVRANE_TRY(refresh_entry(ctx, remote_path, generation, **sent));
  return SendOutcome::Sent;
}

Status refresh_entry(const PassContext& ctx, std::string_view remote_path, PassGeneration generation,
                     std::optional<LocalStat> local) {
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
                              const LocalStat& sent, const RemoteEntry& expected) {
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

void PendingReadBack::start(std::string_view remote_path, const LocalStat& sent) {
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

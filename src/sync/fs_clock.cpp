/*
 * Measures how far the local folder's file-system clock lies from the process clock, by creating a
 * temporary file and reading the time the file system stamped on it. The result is kept in a
 * process-wide atomic offset. measure_fs_clock writes that offset, and fs_clock_offset and
 * fs_clock_seconds read it, so any time read before the first successful measure is left unshifted
 * (offset 0).
 */
#include "sync/fs_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "files.h"
#include "log.h"
#include "sync/reserved_names.h"
#include "sync/transfers.h"
#include "utf8.h"

namespace tolvrane {

namespace {

// One local folder per process, and passes one at a time: the offset of the last measure.
std::atomic<std::int64_t> g_offset{0};

constexpr std::int64_t kNanos = 1'000'000'000;

std::int64_t floor_seconds(std::int64_t nanos) {
  // Rounds toward negative infinity rather than toward zero: -1.5e9 ns gives -((1.5e9 + 1e9 - 1) /
  // 1e9) = -2, where plain division would give -1.
  return nanos >= 0 ? nanos / kNanos : -((-nanos + kNanos - 1) / kNanos);
}

}  // namespace

void measure_fs_clock(LocalFolder& folder) {
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  auto made = folder.create_file("", kPartPrefix, kPartSuffix, 0600);
  if (!made.ok()) return;
  struct stat st {};
  const bool read = ::fstat(made->fd.get(), &st) == 0;
  made->fd = files::UniqueFd();
  (void)folder.remove_file(made->name);
  if (!read) return;
  const std::int64_t stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanos + st.st_mtim.tv_nsec;
  const std::int64_t now = static_cast<std::int64_t>(before.tv_sec) * kNanos + before.tv_nsec;
  const std::int64_t ahead = stamp - now;
  // Worked cases: a stamp 3.2 s ahead gives 3; one 1.5 s behind is above -2e9 and gives 0; one 2.5
  // s behind gives floor(-2.5) = -3.
  const std::int64_t offset = (ahead >= kNanos || ahead <= -2 * kNanos) ? floor_seconds(ahead) : 0;
  // Exchange returns the old value, so the log line appears only when the offset changes.
  const std::int64_t previous = g_offset.exchange(offset);
  if (offset != previous) {
    logging::logger("tolvrane_drive_lib::sync")
        .info("horloge du dossier local {} : {} s d'écart avec celle du système", utf8::sanitized(folder.root().native()),
              offset);
  }
}

std::int64_t fs_clock_offset() { return g_offset.load(std::memory_order_relaxed); }

std::int64_t fs_clock_seconds() { return on_fs_clock(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace tolvrane

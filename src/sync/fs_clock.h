#pragma once
// The clock of the local folder's file system. A row records when its file's local side was read,
// and later passes compare that with the file's own times (a file made after its row, a write in
// the second its row was read): both must come from one clock. A folder on a share stamps its
// files with the share's clock, and a process clock set off or stepped would, against it, make
// every file look new at every pass (or hide a write made in its row's second). Each pass
// measures how far the file system's clock lies from this process's, and the times of reading
// are moved onto the file system's.

#include <cstdint>
#include <filesystem>

#include "sync/local_folder.h"

namespace tolvrane {

// Measures the offset once: creates one temporary file of the engine's own form in the root of `folder`
// (a leftover of it is removed by the next walk), reads the time the file system gave it, removes
// it, and compares that with the process clock read just before. A stamp less than two seconds
// behind is the file system's coarse clock or its granularity (FAT keeps two-second times), not
// another clock, and one less than a second ahead is no clock either: then there is no offset,
// as before. Where nothing can be created (a missing or read-only folder), the last offset stays.
void measure_fs_clock(LocalFolder& folder);

// The offset in force, in whole seconds (rounded down, so that a time moved by it never lies
// after the moment it stands for on the file system's clock).
std::int64_t fs_clock_offset();

// A time read on the process clock (whole seconds), moved onto the file system's clock.
inline std::int64_t on_fs_clock(std::int64_t process_seconds) { return process_seconds + fs_clock_offset(); }

// Now on the file system's clock, whole seconds.
std::int64_t fs_clock_seconds();

}  // namespace tolvrane

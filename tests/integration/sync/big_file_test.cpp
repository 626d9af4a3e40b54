// A 1 GiB file goes up and comes down again while the process's memory stays far below it.
#include <fcntl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "world.h"

namespace tolvrane::test {
namespace {

// Peak resident memory of this process in KiB since the last reset.
long peak_rss_kib() {
  // Reads VmHWM, the kernel's high-water mark of resident memory, from /proc/self/status, and
  // returns -1 if that line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters, and stol skips the spaces and stops at " kB", so "VmHWM:
    // 123456 kB" gives 123456.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 to clear_refs resets VmHWM to the current resident size, so each later reading
  // covers only what ran after the reset.
  clear << "5";
}

// Writes `size` bytes of a repeating, position-dependent pattern without holding them.
void write_big(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    // Puts the absolute file offset in the first 8 bytes of every 4 KiB page. For example, at = 1
    // MiB and i = 4096 gives 1052672, so a misplaced or repeated block shows up in same_content.
    for (std::size_t i = 0; i < block.size(); i += 4096) {
      std::uint64_t stamp = at + i;
      std::memcpy(&block[i], &stamp, sizeof stamp);
    }
    // The last block is cut to size - at, so the file is exactly size bytes even when size is not
    // a multiple of 1 MiB.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // Unequal read counts mean the files differ in length.
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) {
      return false;
    }
  }
  return !fa && !fb;
}

TEST(SyncBigFile, OneGibibyteUpAndDownInBoundedMemory) {
  constexpr std::uint64_t kSize = 1ull << 30;
  // 160 MiB is about 16% of the 1 GiB file.
  constexpr long kLimitKib = 160 * 1024;
  ApacheServer server;
  server.start();
  SyncWorld first(server, "PC un");
  write_big(first.local("gros/disque.img"), kSize);

  // Resets the peak so that writing the fixture does not count toward the upload's measurement.
  reset_peak_rss();
  auto up = first.pass();
  ASSERT_TRUE(up.ok()) << up.error().debug();
  EXPECT_EQ(up->sent, 1u);
  EXPECT_LT(peak_rss_kib(), kLimitKib) << "upload held the file in memory";
  ASSERT_EQ(fs::file_size(first.remote("gros/disque.img")), kSize);
  auto ups = first.events().progress();
  // Progress events are capped at 101 for the whole GiB, and the last one must report every byte.
  EXPECT_LE(ups.size(), 101u);
  ASSERT_FALSE(ups.empty());
  EXPECT_EQ(ups.back().done, kSize);

  // A second device with an empty folder fetches it.
  SyncWorld second(server, "PC deux");
  reset_peak_rss();
  auto down = second.pass();
  ASSERT_TRUE(down.ok()) << down.error().debug();
  EXPECT_EQ(down->received, 1u);
  EXPECT_LT(peak_rss_kib(), kLimitKib) << "download held the file in memory";
  EXPECT_TRUE(same_content(second.local("gros/disque.img"), first.local("gros/disque.img")));
  EXPECT_EQ(second.converge(), 0);
  EXPECT_EQ(first.converge(), 0);
}

}  // namespace
}  // namespace tolvrane::test

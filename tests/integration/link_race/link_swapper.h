#pragma once
// Another local writer: a process of its own that swaps items of the sync folder for symbolic
// links and back, as fast as it can, while a pass runs. Each swap is one renameat2 exchange of the
// item and a link kept beside the sync folder, so the item's name always holds one whole state:
// the real item or the link. The links point outside the sync folder; the swaps themselves only
// rename entries of the sync folder and of the link's own folder, never anything they point to.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvrane::test {

struct SwapPair {
  std::filesystem::path item;  // in the sync folder
  std::filesystem::path link;  // beside it (same file system), a link to the item's outside twin
};

class LinkSwapper {
 public:
  // `seed` draws how long each state lasts (from a tight loop, a few microseconds each, to the
  // real items in place most of the time) and the pauses themselves, so that each trial meets the
  // pass at other moments, the same ones for the same seed as far as the scheduler allows.
  LinkSwapper(std::vector<SwapPair> pairs, std::uint64_t seed);
  ~LinkSwapper();
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  // Forks the writer and waits until it has made its first round of swaps (or failed to).
  // Throws std::runtime_error when it does not start.
  void start(std::chrono::milliseconds deadline);
  // Has the writer stop after its round, with every item back in its place when its swaps were
  // the last to touch it, and waits for it to end. Returns the number of swaps it made; throws
  // when it does not end within the deadline.
  std::uint64_t stop(std::chrono::milliseconds deadline);

 private:
  struct Shared;
  std::vector<SwapPair> pairs_;
  std::uint64_t seed_;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
  int from_writer_ = -1;  // read end: one byte once started, end of file when it ends

  void kill_writer();
};

}  // namespace tolvrane::test

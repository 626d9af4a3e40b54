#include "link_swapper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvrane::test {

struct LinkSwapper::Shared {
  std::atomic<int> stop{0};
  std::atomic<std::uint64_t> swaps{0};
};

namespace {

std::uint64_t next_random(std::uint64_t& state) {
  // xorshift64*: enough to spread the pauses, and the same for the same seed.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 2685821657736338717ULL;
}

// Waits for the read end to be readable (a byte or its end) until the deadline; false at the
// deadline.
bool wait_readable(int fd, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

LinkSwapper::LinkSwapper(std::vector<SwapPair> pairs, std::uint64_t seed) : pairs_(std::move(pairs)), seed_(seed) {
  void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
  shared_ = new (shared) Shared();
}

LinkSwapper::~LinkSwapper() {
  kill_writer();
  if (from_writer_ >= 0) ::close(from_writer_);
  shared_->~Shared();
  ::munmap(shared_, sizeof(Shared));
}

void LinkSwapper::kill_writer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void LinkSwapper::start(std::chrono::milliseconds deadline) {
  // Everything the writer needs is made before the fork: the child of a process with threads
  // only makes system calls.
  std::vector<std::string> items;
  std::vector<std::string> links;
  for (const auto& pair : pairs_) {
    items.push_back(pair.item.string());
    links.push_back(pair.link.string());
  }
  std::vector<const char*> item_paths;
  std::vector<const char*> link_paths;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    item_paths.push_back(items[i].c_str());
    link_paths.push_back(links[i].c_str());
  }
  std::vector<unsigned char> swapped(pairs_.size(), 0);
  std::uint64_t state = seed_ * 0x9E3779B97F4A7C15ULL + 1;
  // How long (at most, in nanoseconds) the links stay in place, then the real items: a tight
  // loop for some seeds (each state a few microseconds, half the time links), mostly real items
  // for others, so that a pass sees the real items when it plans and still meets a link later.
  struct Duty {
    long link_ns;
    long real_ns;
  };
  constexpr Duty kDuties[] = {{0, 0}, {1000, 3000}, {1000, 9000}, {5000, 15000}};
  const Duty duty = kDuties[next_random(state) % std::size(kDuties)];
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    // The writer holds nothing of the test's but its end of the pipe (no socket of the pass's).
    const int out = ends[1];
    if (out > 3) ::close_range(3, static_cast<unsigned>(out - 1), 0);
    ::close_range(static_cast<unsigned>(out + 1), ~0U, 0);
    bool announced = false;
    // A pause is spun on the monotonic clock: a sleep would last no less than the timer slack.
    auto pause = [&](long longest) {
      if (longest <= 0) return;
      const long ns = static_cast<long>(next_random(state) % static_cast<std::uint64_t>(longest));
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long long until = now.tv_sec * 1000000000LL + now.tv_nsec + ns;
      do {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
      } while (now.tv_sec * 1000000000LL + now.tv_nsec < until);
    };
    auto swap_all = [&] {
      for (std::size_t i = 0; i < item_paths.size(); ++i) {
        if (::renameat2(AT_FDCWD, item_paths[i], AT_FDCWD, link_paths[i], RENAME_EXCHANGE) == 0) {
          swapped[i] ^= 1;
          shared_->swaps.fetch_add(1, std::memory_order_relaxed);
        }
      }
    };
    while (shared_->stop.load(std::memory_order_relaxed) == 0) {
      swap_all();  // the links in place (when the items were)
      pause(duty.link_ns);
      swap_all();  // the real items back
      pause(duty.real_ns);
      if (!announced) {
        const char started = 's';
        if (::write(out, &started, 1) != 1) ::_exit(2);
        announced = true;
      }
    }
    for (std::size_t i = 0; i < item_paths.size(); ++i) {
      if (swapped[i] != 0 && ::renameat2(AT_FDCWD, item_paths[i], AT_FDCWD, link_paths[i], RENAME_EXCHANGE) == 0) {
        shared_->swaps.fetch_add(1, std::memory_order_relaxed);
      }
    }
    ::_exit(0);
  }
  pid_ = pid;
  ::close(ends[1]);
  from_writer_ = ends[0];
  if (!wait_readable(from_writer_, deadline)) {
    kill_writer();
    throw std::runtime_error("the writer did not start in time");
  }
  char started = 0;
  if (::read(from_writer_, &started, 1) != 1) {
    kill_writer();
    throw std::runtime_error("the writer ended before its first round");
  }
}

std::uint64_t LinkSwapper::stop(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return shared_->swaps.load();
  shared_->stop.store(1);
  // Its end of the pipe closes when it exits.
  char byte = 0;
  for (;;) {
    if (!wait_readable(from_writer_, deadline)) {
      kill_writer();
      throw std::runtime_error("the writer did not stop in time");
    }
    const ssize_t n = ::read(from_writer_, &byte, 1);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the writer failed");
  return shared_->swaps.load();
}

}  // namespace tolvrane::test

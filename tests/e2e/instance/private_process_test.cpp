// What the running agent keeps to itself: its memory (it holds the token) never lands in a core
// dump, and the web view's folders are the user's alone whatever the umask.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/desktop.h"
#include "env.h"
#include "file_helpers.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A loaded machine may take long to start the program and its web process.
constexpr auto kStartDeadline = std::chrono::seconds(90);

bool wait_loaded(const Desktop& d) {
  const auto deadline = Clock::now() + kStartDeadline;
  while (Clock::now() < deadline) {
    if (!log_lines_with(d.log_file(), "page chargée").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "Max core file size" line of /proc/PID/limits: its soft and hard limits as written there.
std::pair<std::string, std::string> core_limits(pid_t pid) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(PrivateProcess, AnAbortedAgentLeavesNoCoreAndCannotBeDumped) {
  Desktop desktop;
  const fs::path work = desktop.home.path() / "cwd";
  fs::create_directories(work);
  // The core limit raised as far as a user may, then the agent itself in that folder (the same
  // process: exec).
  Child agent({"/bin/sh", "-c", "cd \"$1\" && ulimit -c unlimited && exec \"$2\"", "sh", work.string(),
               TOLVRANE_EXECUTABLE},
              desktop.env, -1, desktop.home.path() / "agent.log");
  ASSERT_TRUE(wait_loaded(desktop)) << read_text(desktop.home.path() / "agent.log");

  // Its own core limit is zero (the hard one, which the programs it opens inherit, is left).
  EXPECT_EQ(core_limits(agent.pid()), (std::pair<std::string, std::string>{"0", "unlimited"}));

  // And it is not dumpable: with the limit raised again from outside, the kernel still writes no
  // core of it.
  rlimit raised{};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_CORE, nullptr, &raised), 0);
  raised.rlim_cur = raised.rlim_max;
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_CORE, &raised, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(core_limits(agent.pid()), (std::pair<std::string, std::string>{"unlimited", "unlimited"}));

  ASSERT_EQ(::kill(agent.pid(), SIGABRT), 0);
  auto code = agent.wait_exit(120000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGABRT);

  // Where a core would go: the folder the agent ran in, under a pattern that names a file. A
  // pattern that pipes to a crash collector leaves nothing here to look at: only the limit is
  // checked then.
  std::string pattern = read_text("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
  if (pattern.empty() || pattern.front() == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "core pattern \"" << pattern << "\" writes no core into the agent's folder";
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in the agent's folder: " << left.front();
}

TEST(PrivateProcess, TheWebViewFoldersAreTheUsersAloneUnderAWideUmask) {
  test::ScopedUmask umask(022);
  Desktop desktop;
  const fs::path data = fs::path(desktop.env.at("XDG_DATA_HOME")) / "tolvrane-drive";
  const fs::path cache = fs::path(desktop.env.at("XDG_CACHE_HOME")) / "tolvrane-drive";
  // What an older version left: the web view's data folder open to all; its cache folder not yet made.
  fs::create_directories(data / "localstorage");
  test::write_file(data / "localstorage" / "page.localstorage", "x");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "localstorage").c_str(), 0755);
  ::chmod((data / "localstorage" / "page.localstorage").c_str(), 0644);

  Child agent({TOLVRANE_EXECUTABLE}, desktop.env, -1, desktop.home.path() / "agent.log");
  ASSERT_TRUE(wait_loaded(desktop)) << read_text(desktop.home.path() / "agent.log");

  EXPECT_EQ(test::mode_of(data), 0700u);
  EXPECT_EQ(test::mode_of(data / "localstorage"), 0700u);
  EXPECT_EQ(test::mode_of(data / "localstorage" / "page.localstorage"), 0600u);
  EXPECT_EQ(test::mode_of(cache), 0700u) << "made before the web view made it with the umask's mode";
  // These are the folders the web view uses: its cache has been written to.
  EXPECT_FALSE(fs::is_empty(cache));
}

}  // namespace

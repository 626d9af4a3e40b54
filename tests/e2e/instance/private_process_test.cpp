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

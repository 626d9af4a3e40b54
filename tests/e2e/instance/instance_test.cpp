// One agent per user: a second launch shows the first one's window and ends with 0; two launches
// at the same instant leave one agent; without a session bus the configuration folder's lock
// still keeps a second agent away.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/desktop.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_log(const std::filesystem::path& path) {
  const auto lines = read_lines(path);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

bool page_loaded(const Desktop& d) { return !log_lines_with(d.log_file(), "page chargée").empty(); }

// A loaded machine may take long to start the program and its web process.
constexpr auto kStartDeadline = kEventDeadline;

void wait_loaded(const Desktop& d) {
  const auto deadline = Clock::now() + kStartDeadline;
  while (Clock::now() < deadline && !page_loaded(d)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(SingleInstance, ASecondLaunchShowsTheFirstWindowAndEnds) {
  Desktop desktop;
  Child first({TOLVRANE_EXECUTABLE}, desktop.env, -1, desktop.home.path() / "first.log");
  std::optional<XWindowInfo> window;
  const auto deadline = Clock::now() + kStartDeadline;
  while (Clock::now() < deadline && !(window = find_window(desktop.display(), "Tolvrane Drive"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(window.has_value()) << read_log(desktop.home.path() / "first.log");
  wait_loaded(desktop);
  ASSERT_TRUE(send_close_request(desktop.display(), window->id));
  ASSERT_TRUE(wait_window_viewable(desktop.display(), false, static_cast<int>(kEventDeadline.count()))) << "the close request hides the window";

  const auto started = Clock::now();
  RunResult second = run_to_end({TOLVRANE_EXECUTABLE}, desktop.env, static_cast<int>(kEventDeadline.count()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // It hands over and ends without waiting on anything: sooner than a bus call's own time-out
  // (25 s), the wait it must not make. Merely starting a process may take seconds on a loaded
  // machine, so nothing shorter tells the two apart.
  EXPECT_LT(took.count(), 25000);
  EXPECT_TRUE(wait_window_viewable(desktop.display(), true, static_cast<int>(kEventDeadline.count()))) << "the first window is shown again";
  EXPECT_FALSE(process_gone(first.pid())) << "the first agent runs on";
}

TEST(SingleInstance, TwoLaunchesAtTheSameInstantLeaveOneAgent) {
  Desktop desktop;
  Child a({TOLVRANE_EXECUTABLE}, desktop.env, -1, desktop.home.path() / "a.log");
  Child b({TOLVRANE_EXECUTABLE}, desktop.env, -1, desktop.home.path() / "b.log");
  wait_loaded(desktop);
  // Only the agent that kept the instance loads its page; a second launch ends before it has a
  // window. So the one whose page loaded is past the point where it could end as a second.
  ASSERT_TRUE(page_loaded(desktop)) << read_log(desktop.home.path() / "a.log") << read_log(desktop.home.path() / "b.log");
  std::optional<int> a_code, b_code;
  const auto deadline = Clock::now() + kStartDeadline;
  while (Clock::now() < deadline && !a_code && !b_code) {
    a_code = a.wait_exit(0);
    b_code = b.wait_exit(0);
    if (!a_code && !b_code) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!a_code) a_code = a.wait_exit(0);
  if (!b_code) b_code = b.wait_exit(0);
  EXPECT_EQ(a_code.has_value() + b_code.has_value(), 1) << "exactly one of the two ended";
  EXPECT_EQ(a_code.value_or(0) + b_code.value_or(0), 0) << "with code 0";
}

TEST(SingleInstance, WithoutASessionBusTheLockKeepsASecondAgentAway) {
  Desktop desktop;
  desktop.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (desktop.home.path() / "no-bus").string();
  Child first({TOLVRANE_EXECUTABLE}, desktop.env, -1, desktop.home.path() / "first.log");
  wait_loaded(desktop);
  ASSERT_TRUE(page_loaded(desktop));
  RunResult second = run_to_end({TOLVRANE_EXECUTABLE}, desktop.env, static_cast<int>(kEventDeadline.count()));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(process_gone(first.pid()));
  EXPECT_EQ(log_lines_with(desktop.log_file(), "page chargée").size(), 1u) << "the second agent never started";
}

}  // namespace

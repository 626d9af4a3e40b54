// The scheduler's ticks, driven by a sleeper that counts sleeps instead of waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "fakes.h"

namespace tolvrane::test {
namespace {

using namespace std::chrono_literals;

struct TickCase {
  const char* name;
  int sleeps;                       // the loop is stopped during this sleep
  std::set<int> flag_before_check;  // the watcher raises the flag before the check that follows this many sleeps
  std::set<int> flag_during_pass;   // ... or while the pass of that check runs
  std::set<int> busy_at_check;      // another pass is running at that check
  std::vector<int> expected;        // the checks (counted in sleeps) at which a pass ran
};

std::vector<int> run_ticks(const TickCase& c) {
  FakeApp f;
  std::vector<int> passes;
  int sleeps = 0;
  std::optional<SchedulerControl> control;
  auto before_check = [&] {
    f.state().sync_running = c.busy_at_check.count(sleeps) > 0;
    if (c.flag_before_check.count(sleeps)) f.state().local_changed = true;
  };
  control.emplace([&](std::chrono::seconds d) {
    EXPECT_EQ(d, 2s);
    ++sleeps;
    if (sleeps == c.sleeps) control->stop();
    before_check();
  });
  PassDriver driver{[&](const PassContext&) -> Result<SyncReport> {
                      passes.push_back(sleeps);
                      if (c.flag_during_pass.count(sleeps)) f.state().local_changed = true;
                      return SyncReport{};
                    },
                    [] { return std::int64_t{1}; }};
  before_check();
  scheduler_loop(f.app, driver, *control);
  EXPECT_EQ(sleeps, c.sleeps);
  return passes;
}

TEST(SchedulerLoop, TickTable) {
  const TickCase cases[] = {
      {"without signals: at once, then after every 30 sleeps", 95, {}, {}, {}, {0, 30, 60, 90}},
      {"58 seconds of ticks do not trigger, 60 do", 31, {}, {}, {}, {0, 30}},
      {"a signal before the first check is consumed by it", 40, {0}, {}, {}, {0, 30}},
      {"a signal is honoured at the next tick and restarts the count", 50, {5}, {}, {}, {0, 5, 35}},
      {"signals on consecutive ticks give a pass at each", 12, {5, 6}, {}, {}, {0, 5, 6}},
      {"a signal during a pass gives one more pass after the next sleep", 40, {}, {0}, {}, {0, 1, 31}},
      {"a signal consumed while another pass runs is lost", 40, {5}, {}, {5}, {0, 35}},
      {"a check that finds another pass running still restarts the count", 70, {}, {}, {30}, {0, 60}},
      {"a signal at the 60-second check gives one pass", 70, {30}, {}, {}, {0, 30, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_ticks(c), c.expected);
  }
}

TEST(SchedulerLoop, UnconfiguredChecksAlsoRestartTheCount) {
  FakeApp f;
  f.state().settings.lock()->sync_zone.reset();
  int sleeps = 0;
  std::optional<SchedulerControl> control;
  control.emplace([&](std::chrono::seconds) {
    if (++sleeps == 65) control->stop();
  });
  PassDriver driver{[](const PassContext&) -> Result<SyncReport> { return SyncReport{}; }, [] { return std::int64_t{1}; }};
  scheduler_loop(f.app, driver, *control);
  // Disabled at 0, 30 and 60: one status each.
  EXPECT_EQ(f.sink->statuses(), std::vector<nlohmann::ordered_json>(3, status_json("disabled", std::nullopt, std::nullopt)));
}

TEST(SchedulerLoop, StopWakesTheRealSleep) {
  FakeApp f;
  SchedulerControl control;
  std::promise<void> first_pass;
  std::atomic<int> runs{0};
  PassDriver driver{[&](const PassContext&) -> Result<SyncReport> {
                      if (runs++ == 0) first_pass.set_value();
                      return SyncReport{};
                    },
                    [] { return std::int64_t{1}; }};
  auto loop = std::async(std::launch::async, [&] { scheduler_loop(f.app, driver, control); });
  first_pass.get_future().wait();
  control.stop();
  // The loop is in a 2-second sleep; stop() ends it well before.
  EXPECT_EQ(loop.wait_for(1500ms), std::future_status::ready);
  loop.wait();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace tolvrane::test

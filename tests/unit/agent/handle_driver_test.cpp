// The entries that take only the handle run the handle's driver, or the real pass.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes.h"

namespace tolvrane::test {
namespace {

using namespace std::chrono_literals;

TEST(PassDriverOfTheHandle, UsedByEveryEntryThatTakesOnlyTheHandle) {
  FakeApp f;
  auto runs = std::make_shared<std::atomic<int>>(0);
  // Counted on the starting thread: complete once the entry has returned.
  auto started = std::make_shared<std::atomic<int>>(0);
  f.app.pass_driver = std::make_shared<PassDriver>(PassDriver{
      [runs](const PassContext&) -> Result<SyncReport> {
        ++*runs;
        return report({.received = 3});
      },
      [] { return std::int64_t{4242}; }, [started] { ++*started; }});

  sync_once(f.app);
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(started->load(), 1);
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "3 fichiers reçus", 4242}));

  int sleeps = 0;
  std::optional<SchedulerControl> control;
  control.emplace([&](std::chrono::seconds) {
    if (++sleeps == 31) control->stop();
  });
  scheduler_loop(f.app, *control);
  EXPECT_EQ(runs->load(), 3);  // at once and after 30 sleeps
  EXPECT_EQ(started->load(), 3);

  trigger_sync(f.app);
  EXPECT_EQ(started->load(), 4) << "counted before trigger_sync returns";
  for (int i = 0; i < 5000 && runs->load() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs->load(), 4);
  while (f.state().sync_running.load()) std::this_thread::sleep_for(1ms);
}

TEST(PassDriverOfTheHandle, EmptyMembersFallBackToTheRealOnes) {
  FakeApp f;
  // Only the clock is faked: the real pass runs, and fails, since nothing answers at the
  // configured address.
  f.app.pass_driver = std::make_shared<PassDriver>(PassDriver{{}, [] { return std::int64_t{10}; }});
  sync_once(f.app);
  const auto status = status_snapshot(f.state());
  EXPECT_EQ(status.phase, SyncPhase::Error);
  EXPECT_EQ(f.state().alert_state.get().failing_since, 10);
}

}  // namespace
}  // namespace tolvrane::test

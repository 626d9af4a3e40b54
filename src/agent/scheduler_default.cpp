// The entries that run the real pass. Kept apart from scheduler.cpp so that a program using
// only the explicit-driver entries does not need the pass engine linked in.

#include "agent/scheduler.h"

namespace tolvrane {

namespace {

PassDriver driver_of(const AppHandle& app) {
  PassDriver driver = app.pass_driver ? *app.pass_driver : PassDriver{};
  if (!driver.run) driver.run = default_pass_driver().run;
  if (!driver.now) driver.now = default_pass_driver().now;
  return driver;
}

}  // namespace

const PassDriver& default_pass_driver() {
  static const PassDriver driver{[](const PassContext& ctx) { return run_pass(ctx); }, [] { return unix_now(); }};
  return driver;
}

void sync_once(const AppHandle& app) {
  try {
    sync_once(app, driver_of(app));
  } catch (...) {
    // Only the copy of the driver can throw here (out of memory); the pass is then skipped.
  }
}

void trigger_sync(const AppHandle& app) {
  try {
    trigger_sync(app, driver_of(app));
  } catch (...) {
  }
}

void scheduler_loop(const AppHandle& app, SchedulerControl& control) {
  scheduler_loop(app, driver_of(app), control);
}

void scheduler_loop(const AppHandle& app) {
  SchedulerControl control;  // never stopped
  scheduler_loop(app, control);
}

}  // namespace tolvrane

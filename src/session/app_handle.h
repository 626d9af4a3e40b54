#pragma once
// What background tasks and commands reach besides the state: the page's event channel and the
// desktop services. The shell fills it at start-up; tests fill it with the doubles of
// tests/support.

#include <functional>
#include <memory>

#include "session/app_state.h"
#include "session/ports.h"
#include "sync/pass.h"

namespace tolvrane {

// What sync_once runs a pass with, and the clock of its bookkeeping and of lastSync.
// AppHandle::pass_driver may hold one for the whole application (tests); the entries that take
// only the handle fill its empty members with the real ones (run_pass, unix_now). The entries
// that take a driver use it as given: an empty `run` fails the pass, an empty `now` is unix_now.
struct PassDriver {
  std::function<Result<SyncReport>(const PassContext&)> run;
  Clock now;
  // Called once for every pass started (sync_once, trigger_sync, the scheduler's ticks) on the
  // thread that starts it, before the pass runs or finds another one running. Lets a test know
  // that a call started no pass the moment the call has returned.
  std::function<void()> started = {};
};

struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<KnownFolders> known_folders;
  // The pass and clock of sync_once; empty = the real ones. Tests put fakes here.
  std::shared_ptr<const PassDriver> pass_driver;
};

}  // namespace tolvrane

#pragma once
// Running work on the GLib main loop from any thread, and the executor of the task commands.

#include <functional>

#include "commands/dispatch.h"

namespace tolvrane::platform {

// Queues `fn` on the default main context; it runs on the main thread at the loop's next turn.
void post_to_main(std::function<void()> fn);

// Task commands on a worker pool, answers on the main thread.
class MainLoopExecutor final : public CommandExecutor {
 public:
  explicit MainLoopExecutor(std::size_t workers) : pool_(workers) {}
  void spawn(std::function<void()> task) override { pool_.spawn(std::move(task)); }
  void to_main(std::function<void()> fn) override { post_to_main(std::move(fn)); }

 private:
  WorkerPool pool_;
};

}  // namespace tolvrane::platform

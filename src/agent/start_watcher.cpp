#include "agent/start_watcher.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "log.h"
#include "sync/watcher.h"

namespace tolvrane {

namespace {

constexpr const char* kTarget = "tolvrane_drive_lib::sync::watcher";

}  // namespace

void start_watcher(AppState& state) {
  const std::optional<std::filesystem::path> root = state.settings.get().sync_root;
  auto slot = state.watcher.lock();
  if (!root) {
    slot->reset();
    return;
  }
  AppError error = AppError::other({});
  auto created = Watcher::create([flag = &state.local_changed] { flag->exchange(true); });
  if (created) {
    Status watching = (*created)->watch(*root);
    if (watching) {
      *slot = std::move(created).value();
      return;
    }
    error = std::move(watching).error();
  } else {
    error = std::move(created).error();
  }
  logging::logger(kTarget).warn("dossier local non surveillé ({}) — repli sur le sondage", error.message());
  slot->reset();
}

}  // namespace tolvrane

#include "app/tray_menu.h"

#include <cstdio>
#include <cstdlib>

#include "app/context.h"
#include "app/shell_window.h"
#include "assets/assets.h"
#include "commands/reveal.h"
#include "log.h"
#include "platform/tray.h"

namespace tolvrane::app {

void on_tray_menu(MainWindow& window, const AppHandle& app, std::string_view id) {
  if (id == kTrayOpen) {
    window.show();
  } else if (id == kTrayFolder) {
    if (!app.state) return;
    Status opened = reveal_sync_root(app, *app.state);
    if (!opened.ok()) {
      logging::logger("tolvrane_drive_lib::tray").warn("dossier local non ouvert : {}", opened.error().message());
    }
  } else if (id == kTrayQuit) {
    // At once, even mid-transfer: no clean-up of our own runs (a partial download stays a
    // temporary file that the next pass replaces).
    std::fflush(stdout);
    std::_Exit(0);
  }
}

Status build_tray(MainWindow& window, const AppHandle& app, std::span<const std::uint8_t, 1024> icon) {
  platform::TraySpec spec;
  spec.indicator_id = "tolvrane-drive";
  spec.title = std::string(kProductName);
  spec.icon_rgba.assign(icon.begin(), icon.end());
  spec.icon_size = assets::kDefaultIconSize;
  spec.items = {{std::string(kTrayOpen), "Ouvrir Tolvrane Drive"},
                {std::string(kTrayFolder), "Ouvrir le dossier local"},
                {"", ""},
                {std::string(kTrayQuit), "Quitter"}};
  // Linux trays send no left click: a middle click runs the "open" item.
  spec.secondary_item = std::string(kTrayOpen);
  MainWindow* w = &window;
  spec.on_item = [w, app](std::string_view id) { on_tray_menu(*w, app, id); };
  return platform::build_tray_icon(spec);
}

}  // namespace tolvrane::app

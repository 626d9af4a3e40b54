#pragma once
// The notification-area icon (an Ayatana application indicator, a StatusNotifierItem on the
// session bus) and its menu. Linux trays send no left click: the "open" item is also the
// icon's secondary (middle-click) target.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tolvrane::platform {

struct TrayItem {
  std::string id;     // empty: a separator
  std::string label;
};

struct TraySpec {
  std::string indicator_id;           // the item's id on the bus
  std::string title;                  // the item's title (and tooltip where the host shows one)
  std::vector<std::uint8_t> icon_rgba;  // square RGBA image, rows from top to bottom
  int icon_size = 0;
  std::vector<TrayItem> items;
  std::string secondary_item;         // the item that a middle click runs
  // Runs on the main thread with the chosen item's id.
  std::function<void(std::string_view id)> on_item;
};

// Builds the icon once; it lives until the process ends. On the main thread, after GTK is ready.
Status build_tray_icon(const TraySpec& spec);

}  // namespace tolvrane::platform

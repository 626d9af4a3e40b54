#pragma once
// The tray icon's menu and what its items do: show the window, open the local folder, quit.

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "session/app_handle.h"

namespace tolvrane::app {

class MainWindow;

inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayFolder = "folder";
inline constexpr std::string_view kTrayQuit = "quit";

// Runs one menu item by its id (compared byte for byte); an unknown id does nothing.
void on_tray_menu(MainWindow& window, const AppHandle& app, std::string_view id);

// Builds the icon with its four entries once; the icon lives until the process ends.
Status build_tray(MainWindow& window, const AppHandle& app, std::span<const std::uint8_t, 1024> icon);

}  // namespace tolvrane::app

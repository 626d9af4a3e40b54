#pragma once
// The application's fixed description: identity, the one window, the page's permissions. Built
// once at start-up on a thread of its own and read-only afterwards.

#include <string_view>

#include "app/permissions.h"
#include "files.h"

namespace tolvrane::app {

inline constexpr std::string_view kIdentifier = kAppIdentifier;
inline constexpr std::string_view kProductName = "Tolvrane Drive";
inline constexpr std::string_view kVersion = TOLVRANE_VERSION;

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  int width = 1180;
  int height = 760;
  int min_width = 940;
  int min_height = 600;
  bool centred = true;
  std::string_view page = "/index.html";
};

struct AppContext {
  std::string_view identifier = kIdentifier;
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  WindowConfig window;
  PagePermissions permissions;
};

AppContext build_context();

}  // namespace tolvrane::app

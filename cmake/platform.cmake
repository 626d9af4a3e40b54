# The platform layer (src/platform, namespace tolvrane::platform) and the application shell
# (src/app) above it: GTK 3, WebKitGTK 4.1, libnotify, libsecret, the tray indicator. Included by
# the top-level CMakeLists when src/platform has sources.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
include(${CMAKE_SOURCE_DIR}/cmake/updater.cmake)

add_library(tolvrane_platform STATIC ${platform_sources})
target_include_directories(tolvrane_platform PUBLIC ${CMAKE_SOURCE_DIR}/src)
add_dependencies(tolvrane_platform tolvrane_layer_check)
target_link_libraries(tolvrane_platform PUBLIC tolvrane_core
  PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBNOTIFY PkgConfig::LIBSECRET
  PkgConfig::APPINDICATOR PkgConfig::GIO PkgConfig::SODIUM)
include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake)

if(app_sources)
  add_library(tolvrane_app STATIC ${app_sources})
  target_include_directories(tolvrane_app PUBLIC ${CMAKE_SOURCE_DIR}/src)
  add_dependencies(tolvrane_app tolvrane_layer_check)
  target_link_libraries(tolvrane_app PUBLIC tolvrane_platform tolvrane_assets)
endif()

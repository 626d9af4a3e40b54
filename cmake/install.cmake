# `cmake --install build [--prefix /usr/local]`: the program, its desktop entry and its icons in
# the icon theme's usual sizes. A program installed where the user cannot write is updated by
# the system's package manager: its own updater then answers a clear error.
include(GNUInstallDirs)
if(TARGET tolvrane-drive)
  install(TARGETS tolvrane-drive RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/desktop/com.tolvrane.drive.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/hicolor/${size}x${size}/apps/com.tolvrane.drive.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

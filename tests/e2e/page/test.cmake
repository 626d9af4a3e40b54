# The page's end-to-end tests: the real executable under a private X server; the screenshots are
# read and written with gdk-pixbuf.
pkg_check_modules(TOLVRANE_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
target_link_libraries(${target} PRIVATE PkgConfig::TOLVRANE_PIXBUF X11)
set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS "e2e")

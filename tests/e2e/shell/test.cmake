# The shell's end-to-end tests drive the real executable under a private X server.
add_dependencies(${target} tolvrane-drive)
target_link_libraries(${target} PRIVATE X11)
target_compile_definitions(${target} PRIVATE TOLVRANE_EXECUTABLE="$<TARGET_FILE:tolvrane-drive>")
set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS "e2e")

include(${CMAKE_CURRENT_LIST_DIR}/../update/variants.cmake)
add_dependencies(${target} tolvrane-drive-variant)
target_compile_definitions(${target} PRIVATE
  TOLVRANE_VARIANT_EXECUTABLE="$<TARGET_FILE:tolvrane-drive-variant>"
  TOLVRANE_E2E_TRAY_DIR="${CMAKE_CURRENT_LIST_DIR}")
set_tests_properties(${target} PROPERTIES TIMEOUT 600)

include(${CMAKE_CURRENT_LIST_DIR}/variants.cmake)
add_dependencies(${target} tolvrane-drive-variant tolvrane-drive-variant-next)
target_compile_definitions(${target} PRIVATE
  TOLVRANE_VARIANT_EXECUTABLE="$<TARGET_FILE:tolvrane-drive-variant>"
  TOLVRANE_VARIANT_NEXT_EXECUTABLE="$<TARGET_FILE:tolvrane-drive-variant-next>"
  TOLVRANE_E2E_UPDATE_DIR="${CMAKE_CURRENT_LIST_DIR}")
set_tests_properties(${target} PROPERTIES TIMEOUT 600)

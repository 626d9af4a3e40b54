# The real program under a private X server, signed in to a real Apache drive; the update flow
# runs the test builds of the update tests (their manifest address and key come from the
# environment).
include(${CMAKE_SOURCE_DIR}/tests/e2e/update/variants.cmake)
add_dependencies(${target} tolvrane-drive-variant tolvrane-drive-variant-next)
target_compile_definitions(${target} PRIVATE
  TOLVRANE_VARIANT_EXECUTABLE="$<TARGET_FILE:tolvrane-drive-variant>"
  TOLVRANE_VARIANT_NEXT_EXECUTABLE="$<TARGET_FILE:tolvrane-drive-variant-next>")
set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS "e2e")

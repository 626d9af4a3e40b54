# Two test-only builds of the program for the update and tray tests: the running version 0.2.0 and
# the next one, 0.3.0, offered as the update. Included by every e2e folder that uses them.
if(NOT TARGET tolvrane-drive-variant)
  foreach(variant IN ITEMS "variant;0.2.0" "variant-next;0.3.0")
    list(GET variant 0 suffix)
    list(GET variant 1 version)
    add_executable(tolvrane-drive-${suffix} ${CMAKE_CURRENT_LIST_DIR}/variant_main.cc)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/variant_main.cc PROPERTIES LANGUAGE CXX)
    target_compile_definitions(tolvrane-drive-${suffix} PRIVATE TOLVRANE_VARIANT_VERSION="${version}")
    target_link_libraries(tolvrane-drive-${suffix} PRIVATE tolvrane_app)
  endforeach()
endif()

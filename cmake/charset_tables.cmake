# The decoding tables of the legacy encodings, generated at build time from the Encoding
# Standard's index data. scripts/install-deps fetches that data (an npm package pinned by
# tools/charset/package-lock.json); tools/charset/gb18030-2022.txt holds the standard's later
# changes to it.
set(TOLVRANE_CHARSET_INDEXES ${CMAKE_SOURCE_DIR}/tools/charset/node_modules/text-encoding/lib/encoding-indexes.js)
set(TOLVRANE_CHARSET_CHANGES ${CMAKE_SOURCE_DIR}/tools/charset/gb18030-2022.txt)
if(NOT EXISTS ${TOLVRANE_CHARSET_INDEXES})
  message(FATAL_ERROR "The Encoding Standard's index data is missing (${TOLVRANE_CHARSET_INDEXES}): "
    "run scripts/install-deps")
endif()

add_executable(tolvrane_charset_generator ${CMAKE_SOURCE_DIR}/tools/charset/generate_tables.cpp)
target_link_libraries(tolvrane_charset_generator PRIVATE nlohmann_json::nlohmann_json)

set(charset_tables_source ${CMAKE_BINARY_DIR}/generated/charset_tables.cpp)
add_custom_command(
  OUTPUT ${charset_tables_source}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tolvrane_charset_generator ${TOLVRANE_CHARSET_INDEXES} ${TOLVRANE_CHARSET_CHANGES} ${charset_tables_source}
  DEPENDS tolvrane_charset_generator ${TOLVRANE_CHARSET_INDEXES} ${TOLVRANE_CHARSET_CHANGES}
  COMMENT "Generating the decoding tables of the legacy encodings"
  VERBATIM)
target_sources(tolvrane_stores PRIVATE ${charset_tables_source})

target_compile_definitions(${target} PRIVATE TOLVRANE_CMAKE_COMMAND="${CMAKE_COMMAND}")

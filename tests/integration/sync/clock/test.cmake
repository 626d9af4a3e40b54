# The passes run in the headless pass runner, a process of their own started under libfaketime.
if(TOLVRANE_BUILD_BENCH)
  add_dependencies(${target} bench_pass_runner)
  target_compile_definitions(${target} PRIVATE TOLVRANE_PASS_RUNNER="$<TARGET_FILE:bench_pass_runner>")
endif()

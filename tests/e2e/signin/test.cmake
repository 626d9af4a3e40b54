set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS "e2e")

# The page's end-to-end tests: the real executable under a private X server.
set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS "e2e")

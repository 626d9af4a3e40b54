# The window for a keyboard and for assistive technology, in the real program under a private X
# server, signed in to a real Apache drive.
set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS "e2e")

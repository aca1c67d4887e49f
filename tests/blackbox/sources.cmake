# The black-box suite's sources, one list for the build on this machine and
# the one for the emulated router.
set(BLACKBOX_SOURCES blackbox_test.cpp hardening_test.cpp flash_test.cpp archive_test.cpp signature_test.cpp
  sandbox.cpp)
list(TRANSFORM BLACKBOX_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)

# Loaded into each of OpenWrt's projects (CMAKE_PROJECT_INCLUDE) for the
# router's build, where every program is static: a shared library becomes a
# static one, except those named in WATCHD_KEEP_SHARED (never built there),
# and the "-static" twin some projects add under the same file name is built
# in a directory of its own, so that no two rules make one archive.
include_guard(GLOBAL)
macro(add_library name)
  set(_watchd_args ${ARGN})
  list(FIND WATCHD_KEEP_SHARED "${name}" _watchd_keep)
  if(_watchd_keep EQUAL -1)
    list(TRANSFORM _watchd_args REPLACE "^(SHARED|MODULE)$" "STATIC")
  endif()
  _add_library(${name} ${_watchd_args})
  if("${name}" MATCHES "-static$")
    set_property(TARGET ${name} PROPERTY ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/twin)
  endif()
endmacro()
# A cross compiler ignores LIBRARY_PATH: the staging's libraries by name.
if(CMAKE_FIND_ROOT_PATH)
  link_directories("${CMAKE_FIND_ROOT_PATH}/lib")
endif()

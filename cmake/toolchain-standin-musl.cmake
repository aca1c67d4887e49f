# Static build against musl with the stand-in toolchain of one of OpenWrt's
# package architectures (router/openwrt/toolchain.sh; scripts/cross builds it
# into build-targets/ first), named by WATCHD_STANDIN before this file is
# included (toolchain-armv7-musl.cmake, toolchain-mips-musl.cmake). Its c++
# compiles against libstdc++'s headers only and links with musl alone, so any
# use of the C++ runtime library fails to link.
set(CMAKE_SYSTEM_NAME Linux)
get_filename_component(watchd_tc ${CMAKE_CURRENT_LIST_DIR}/../build-targets/${WATCHD_STANDIN} ABSOLUTE)
set(CMAKE_C_COMPILER ${watchd_tc}/bin/cc)
set(CMAKE_CXX_COMPILER ${watchd_tc}/bin/c++)
set(CMAKE_AR ${watchd_tc}/bin/ar)
set(CMAKE_RANLIB ${watchd_tc}/bin/ranlib)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

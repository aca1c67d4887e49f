# Static ARMv7 build against musl with the stand-in toolchain of OpenWrt's
# arm_cortex-a15_neon-vfpv4 (router/openwrt/toolchain.sh; scripts/cross
# builds it into build-targets/ first). Its c++ compiles against libstdc++'s
# headers only and links with musl alone, so any use of the C++ runtime
# library fails to link.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
get_filename_component(watchd_tc ${CMAKE_CURRENT_LIST_DIR}/../build-targets/arm_cortex-a15_neon-vfpv4 ABSOLUTE)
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

# Big-endian MIPS build of the black-box tests of the emulated MIPS router,
# linked static (tests/target) against musl with the soft-float stand-in
# toolchain of mips_24kc. That router has no FPU emulator, where an FPU
# instruction is SIGILL, and Debian's libstdc++ and libgcc for MIPS are
# hard-float: the C++ runtime is the one the rig builds from gcc's source
# without an FPU (build-vm-mips/c++: libstdc++, its headers, libgcc's
# unwinder). C++ is compiled by the toolchain's cc, which leaves Debian's
# libstdc++ headers out, with those headers first (-I: before musl's, which
# they include_next).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(WATCHD_STANDIN mips_24kc)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-standin-musl.cmake)
set(CMAKE_CXX_COMPILER ${watchd_tc}/bin/cc)
get_filename_component(watchd_cxx ${CMAKE_CURRENT_LIST_DIR}/../build-vm-mips/c++ ABSOLUTE)
set(CMAKE_CXX_FLAGS_INIT "-I${watchd_cxx}/include/c++ -I${watchd_cxx}/include/c++/mips-linux-musl")
set(CMAKE_CXX_STANDARD_LIBRARIES
  "${watchd_cxx}/lib/libstdc++.a ${watchd_cxx}/lib/libunwind-dw2.a")

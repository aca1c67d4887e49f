# Big-endian MIPS build against glibc (g++-mips-linux-gnu): the black-box
# tests of the emulated MIPS router, linked static (tests/target). That router
# has no FPU emulator, where an FPU instruction is SIGILL, and Debian's glibc
# for MIPS is hard-float: the tests are compiled soft-float (their timeouts
# are doubles; libgcc has the soft-float helpers) and linked with it, which
# the linker warns of. glibc has no header of stubs for soft-float, which
# declares the same stubs as the hard-float one. libstdc++ and libm stay
# hard-float, and the suite reaches them (the hash tables' rehash policy,
# std::filesystem::path, floor): it wants a soft-float libstdc++ still.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(watchd_softfloat ${CMAKE_BINARY_DIR}/softfloat-include)
if(NOT EXISTS ${watchd_softfloat}/gnu/stubs-o32_soft.h)
  file(READ /usr/mips-linux-gnu/include/gnu/stubs-o32_hard.h watchd_stubs)
  file(WRITE ${watchd_softfloat}/gnu/stubs-o32_soft.h "${watchd_stubs}")
endif()
set(CMAKE_C_FLAGS_INIT "-msoft-float -isystem ${watchd_softfloat}")
set(CMAKE_CXX_FLAGS_INIT "-msoft-float -isystem ${watchd_softfloat}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

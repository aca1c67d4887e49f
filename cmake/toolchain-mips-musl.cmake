# Static big-endian MIPS build against musl, soft-float, with the stand-in
# toolchain of OpenWrt's mips_24kc.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(WATCHD_STANDIN mips_24kc)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-standin-musl.cmake)

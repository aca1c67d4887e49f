# Static ARMv7 build against musl with the stand-in toolchain of OpenWrt's
# arm_cortex-a15_neon-vfpv4.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(WATCHD_STANDIN arm_cortex-a15_neon-vfpv4)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-standin-musl.cmake)

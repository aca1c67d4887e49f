# The CPU families OpenWrt's packages feed builds every package for, one row
# each, and what stands in here for OpenWrt's toolchain of that family.
# Sourced from bash; read with target_row.
#
# Columns, separated by '|':
#   arch      the packages' architecture (CONFIG_TARGET_ARCH_PACKAGES);
#             25.12 calls riscv64's riscv64_generic (its CPU type became
#             generic, -march=rv64gc, the same instructions as rv64imafdc)
#   target    OpenWrt's target/subtarget whose SDK the feed builds it in
#   cross     Debian's cross compiler that stands in for OpenWrt's gcc
#   musl      where musl comes from: a Debian architecture whose musl-dev
#             fits the ABI, or "source" (Debian's musl source package built
#             for the row's flags, see router/openwrt/toolchain.sh). x86's
#             two are built: Debian's musl 1.2.3 ignores DT_RELR, which
#             OpenWrt 25.12's packages have on x86 (-z pack-relative-relocs;
#             musl-relr.patch)
#   float     hard, or soft where OpenWrt builds without an FPU
#             (CONFIG_SOFT_FLOAT): everything, libc and libgcc's helpers
#             included, must then be free of FPU instructions
#   cflags    the CPU and float flags OpenWrt's rules.mk and target.mk give
#             that target's packages (CPU_CFLAGS_<type>, <subtype>, the
#             float ABI)
#   loader    musl's dynamic loader for that ABI
#   qemu      the qemu-user program and CPU that runs the row's code where
#             the feed's CI runs its runtime test (with the CPU its code is
#             built for: no FPU on mips 24Kc), "native" on this machine,
#             "-" where the feed only builds
OPENWRT_TARGETS=(
    "aarch64_generic|armsr/armv8|aarch64-linux-gnu|arm64|hard|-mcpu=generic|ld-musl-aarch64.so.1|qemu-aarch64"
    "arm_cortex-a15_neon-vfpv4|armsr/armv7|arm-linux-gnueabihf|armhf|hard|-mcpu=cortex-a15 -mfpu=neon-vfpv4 -mfloat-abi=hard|ld-musl-armhf.so.1|qemu-arm:cortex-a15"
    "arm_cortex-a9_vfpv3-d16|mvebu/cortexa9|arm-linux-gnueabihf|armhf|hard|-mcpu=cortex-a9 -mfpu=vfpv3-d16 -mfloat-abi=hard|ld-musl-armhf.so.1|-"
    "i386_pentium-mmx|x86/geode|i686-linux-gnu|source|hard|-march=pentium-mmx|ld-musl-i386.so.1|qemu-i386"
    "mips_24kc|ath79/generic|mips-linux-gnu|source|soft|-mno-branch-likely -mips32r2 -mtune=24kc -msoft-float|ld-musl-mips-sf.so.1|qemu-mips:24Kc"
    "mipsel_24kc|ramips/mt7621|mipsel-linux-gnu|source|soft|-mno-branch-likely -mips32r2 -mtune=24kc -msoft-float|ld-musl-mipsel-sf.so.1|-"
    "powerpc_464fp|apm821xx/nand|powerpc-linux-gnu|source|hard|-mcpu=464fp|ld-musl-powerpc.so.1|-"
    "powerpc_8548|mpc85xx/p1010|powerpc-linux-gnu|source|soft|-mcpu=8548 -msoft-float|ld-musl-powerpc-sf.so.1|-"
    "riscv64_riscv64|sifiveu/generic|riscv64-linux-gnu|source|hard|-mabi=lp64d -march=rv64imafdc|ld-musl-riscv64.so.1|-"
    "x86_64|x86/64|x86_64-linux-gnu|source|hard||ld-musl-x86_64.so.1|native"
)

# Sets t_arch, t_target, t_cross, t_musl, t_float, t_cflags, t_loader and
# t_qemu from the row of architecture $1; status 1 when there is none.
target_row() {
    local row
    for row in "${OPENWRT_TARGETS[@]}"; do
        [ "${row%%|*}" = "$1" ] || continue
        IFS='|' read -r t_arch t_target t_cross t_musl t_float t_cflags t_loader t_qemu <<<"$row"
        return 0
    done
    return 1
}

# The architectures, one per line.
target_archs() {
    local row
    for row in "${OPENWRT_TARGETS[@]}"; do echo "${row%%|*}"; done
}

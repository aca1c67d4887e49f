# The CPUs the emulated router comes in (router/host/lib.sh), one row each:
#   aarch64  Debian's arm64 kernel under qemu-system-aarch64 (cortex-a53);
#            watchd and BusyBox static against Debian's musl-dev:arm64
#   armv7    Debian's armmp-lpae kernel under qemu-system-arm (cortex-a15),
#            as OpenWrt's armsr/armv7; watchd, BusyBox and OpenWrt's pieces
#            static from the stand-in toolchain of arm_cortex-a15_neon-vfpv4
#            (router/openwrt/toolchain.sh): 32-bit long and pointers
#   mips     Linux 6.1 built here for qemu's Malta board (big-endian, no FPU
#            emulator: router/host/kernel-mips.config) under qemu-system-mips
#            (24Kc), as OpenWrt's malta/be; userland static from the
#            soft-float stand-in toolchain of mips_24kc
# Columns, separated by '|':
#   arch     scripts/vm --arch ARCH; aarch64 when none is named
#   deb      Debian's architecture (the kernel package's, the cross
#            packages' names)
#   flavour  the kernel package's flavour (linux-image-<version>-<flavour>),
#            or "-" where Debian has none: the kernel is built from source
#            (router/host/kernel-ARCH.config)
#   gnu      Debian's cross triplet: binutils, kernel headers, the compiler
#            of block2mtd and of the tests' static glibc build (on MIPS,
#            without an FPU, the tests are static against musl instead:
#            cmake/toolchain-mips.cmake)
#   karch    the kernel's ARCH=
#   target   scripts/cross's target of watchd (build-<target>/watchd)
#   toolchain  the row of router/openwrt/targets.sh whose stand-in toolchain
#            builds the router's userland, or "-": Debian's musl-dev and its
#            <arch>-linux-musl-gcc
#   qemu     qemu-system's program, machine, CPU, CPUs and memory (a
#            Malta board with a 24Kc has one CPU and 256 MB below highmem)
#   disk     qemu's device of a virtio disk: on the board's virtio-mmio
#            bus, or on its PCI bus; there, after '@', the slots the disks
#            take in turn: those whose interrupt the board routes. Malta's
#            kernel routes its four PCI slots (18 to 21) and those of its
#            Ethernet and sound chips (11, 12; qemu puts neither there with
#            -nic none), and qemu's next free slot (22) has none: a fifth
#            disk there found no interrupt
#   console  the kernel's console device
VM_ARCHS=(
    "aarch64|arm64|arm64|aarch64-linux-gnu|arm64|aarch64-musl|-|qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 2 -m 512|virtio-blk-device|ttyAMA0"
    "armv7|armhf|armmp-lpae|arm-linux-gnueabihf|arm|armv7-musl|arm_cortex-a15_neon-vfpv4|qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 512|virtio-blk-device|ttyAMA0"
    "mips|mips|-|mips-linux-gnu|mips|mips-musl|mips_24kc|qemu-system-mips -M malta -cpu 24Kc -vga none -smp 1 -m 256|virtio-blk-pci@18,19,20,21,11,12|ttyS0"
)

# The architectures, one a line.
vm_arch_names() {
    local row
    for row in "${VM_ARCHS[@]}"; do echo "${row%%|*}"; done
}

# The value of a script's --arch option, for every script that takes one:
# $1 the script (its messages begin with it), then what follows --arch on its
# command line, if anything. Sets VM_ARCH; 2, with the reason on stderr, when
# no value follows or the value names no row.
vm_arch_option() {
    local script=$1 row
    shift
    if [ $# -eq 0 ]; then
        echo "$script: --arch needs an architecture" >&2
        return 2
    fi
    for row in "${VM_ARCHS[@]}"; do
        [ "${row%%|*}" != "$1" ] || { VM_ARCH=$1; return 0; }
    done
    echo "$script: no emulated router for '$1' (there are: $(vm_arch_names | paste -sd' '))" >&2
    return 2
}

# Sets the router's CPU to the row $1: VM (build-vm for aarch64, else
# build-vm-ARCH: everything built for that router), VM_ARCH, VM_DEB,
# VM_FLAVOUR, VM_GNU, VM_KARCH, VM_TARGET, VM_TOOLCHAIN, VM_QEMU_SYSTEM (an
# array), VM_QEMU_CPU, VM_QEMU_PKG (Debian's package of the program), VM_DISK,
# VM_DISK_SLOTS (an array, empty where qemu's choice will do) and VM_TTY; 2
# for an unknown one.
vm_arch() {
    local row qemu disk
    for row in "${VM_ARCHS[@]}"; do
        [ "${row%%|*}" = "$1" ] || continue
        IFS='|' read -r VM_ARCH VM_DEB VM_FLAVOUR VM_GNU VM_KARCH VM_TARGET VM_TOOLCHAIN qemu disk VM_TTY <<<"$row"
        VM_DISK=${disk%@*} VM_DISK_SLOTS=()
        [ "$disk" = "$VM_DISK" ] || IFS=, read -r -a VM_DISK_SLOTS <<<"${disk#*@}"
        read -r -a VM_QEMU_SYSTEM <<<"$qemu"
        VM_QEMU_CPU=${qemu#* -cpu } VM_QEMU_CPU=${VM_QEMU_CPU%% *}
        VM_QEMU_PKG=qemu-system-arm
        [ "${VM_QEMU_SYSTEM[0]}" != qemu-system-mips ] || VM_QEMU_PKG=qemu-system-mips
        VM=build-vm
        [ "$VM_ARCH" = aarch64 ] || VM=build-vm-$VM_ARCH
        return 0
    done
    echo "watchd: no emulated router for '$1' (there are: $(vm_arch_names | paste -sd' '))" >&2
    return 2
}

# The static C compiler against musl for the router's userland, and the
# prefix of its binutils (BusyBox's CROSS_COMPILE). With a stand-in
# toolchain, builds it when missing (a few minutes, once).
vm_cc() {
    if [ "$VM_TOOLCHAIN" = - ]; then
        VM_CC=$VM_ARCH-linux-musl-gcc VM_CROSS=$VM_GNU-
        return 0
    fi
    (
        . router/openwrt/targets.sh
        . router/openwrt/toolchain.sh
        target_toolchain "$VM_TOOLCHAIN" >/dev/null
    ) || { echo "watchd: cannot build the toolchain $VM_TOOLCHAIN" >&2; exit 1; }
    VM_CC=$PWD/build-targets/$VM_TOOLCHAIN/bin/cc VM_CROSS=$PWD/build-targets/$VM_TOOLCHAIN/bin/
}

# The emulated router, the host's side: sourced by scripts/vm,
# scripts/bench, scripts/powercut and scripts/crashstates after
# scripts/deps.sh, from the top of the checkout. Its CPU is VM_ARCH's, a row
# of router/host/arch.sh: aarch64 when unset, armv7, or mips (big-endian, no
# FPU). Everything it fetches and builds lands in $VM: build-vm/ for AArch64,
# build-vm-ARCH/ for another.
#   vm_build             (build.sh) the kernel (Debian's, or built from
#                        source for mips), BusyBox, OpenWrt's init
#                        (procd, ubusd, logd and the shell side, when their
#                        sources are in ../shared/third-party or
#                        $WATCHD_THIRD_PARTY; sets VM_PROCD to 1 then, else 0),
#                        the static test programs, the root and the initial
#                        RAM filesystem (the same for every mode)
#   vm_progs FILL        (images.sh) the read-only program disk: watchd and
#                        what the function FILL puts beside it
#   vm_data FS IMAGE     (images.sh) fresh storage for the router: ubifs
#                        (OpenWrt's NAND layout: a UBI image with a squashfs
#                        rootfs volume and an empty rootfs_data volume), jffs2
#                        (OpenWrt's NOR layout: a squashfs rootfs and an empty
#                        JFFS2 rootfs_data, IMAGE.rom beside IMAGE), or a data
#                        disk of ext4 or f2fs; the flash layouts hold the
#                        program directory of the last vm_progs in their squashfs
#   vm_qemu MODE DATA [APPEND]   (qemu.sh) fills the array QEMU with the
#                        command that boots the router; its console goes to
#                        VM_CONSOLE. APPEND names the storage with watchd_fs=FS
#                        (ext4 when none is named). With VM_DATA_LOG set, every
#                        write and flush that reaches the data disk is logged
#                        in that file too (qemu's blklogwrites, the
#                        dm-log-writes format)
#   qemu_start, qemu_wait_console, qemu_stop, qemu_run   (qemu.sh) the one way
#                        to boot it, wait for a console line and stop it;
#                        vm_boot_check, the one boot that checks a pass line
#   vm_modes, vm_mode MODE   (modes.sh) the table of scripts/vm's modes and
#                        the runner that reads it
# The guest's init (router/guest/init) takes its mode from the kernel command
# line and runs router/guest/modes/MODE:
#   demo      watchd from its init script, the demo engine under it
#   tour      the guided tour of scripts/demo, on the test build of watchd
#   measure   watchd with four programs that only wait: VmRSS, RssAnon
#   bench     watchd beside runit, s6 and BusyBox's runit (scripts/bench --vm)
#   test      the black-box suite (test build, then the shipped binary)
#   powercut  the checks of what a power cut left, then watchd from its init script
#   crashstates  the logged installs, or the check of every crash state
#             (scripts/crashstates)
#   shell     watchd from its init script and a shell on the console
#   packages  watchd installed, upgraded and removed by opkg and apk
#             (router/openwrt/packages.sh)
#   flashfull installs on a full, read-only and failing flash
#             (router/host/flashfull.sh)
# With OpenWrt's init, the init mounts what the router needs and hands over
# to procd as pid 1, which starts ubusd, logd and, where the command line
# says watchd_service=on (demo, shell, packages, powercut), watchd through
# /etc/init.d/watchd as installed by its OpenWrt package; the mode itself runs as the service /etc/init.d/vm, on
# the console, and ends with a poweroff through procd.

. router/host/arch.sh
vm_arch "${VM_ARCH:-aarch64}" || exit 2
. router/guest/flash-layout.sh
. router/host/build.sh
. router/host/images.sh
. router/host/qemu.sh
. router/host/modes.sh

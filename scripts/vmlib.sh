# The emulated AArch64 router, shared by scripts/vm and scripts/powercut.
# Sourced after scripts/deps.sh, from the top of the checkout. Everything it
# fetches and builds lands in build-vm/.
#   vm_build             the kernel, BusyBox, OpenWrt's init (procd, ubusd,
#                        logd and the shell side, when their sources are in
#                        ../shared/third-party or $WATCHD_THIRD_PARTY; sets
#                        VM_PROCD to 1 then, else 0), the static test
#                        programs and the initial RAM filesystem (the same
#                        for every mode)
#   vm_progs MODE        the read-only program disk for a mode
#   vm_data FS IMAGE     fresh storage for the router: ubifs (OpenWrt's NAND
#                        layout: a UBI image with a squashfs rootfs volume and
#                        an empty rootfs_data volume), jffs2 (OpenWrt's NOR
#                        layout: a squashfs rootfs and an empty JFFS2
#                        rootfs_data, IMAGE.rom beside IMAGE), or a data disk
#                        of ext4 or f2fs; the flash layouts hold the program
#                        directory of the last vm_progs in their squashfs
#   vm_qemu MODE DATA [APPEND]   fills the array QEMU with the command that
#                        boots the router; its console goes to VM_CONSOLE.
#                        APPEND names the storage with watchd_fs=FS (ext4
#                        when none is named). With VM_DATA_LOG set, every
#                        write and flush that reaches the data disk is logged
#                        in that file too (qemu's blklogwrites, the
#                        dm-log-writes format)
# The guest's init takes its mode from the kernel command line:
#   demo      watchd from its init script, the demo engine under it
#   tour      the guided tour of scripts/demo, on the test build of watchd
#   measure   watchd with four programs that only wait: VmRSS, RssAnon
#   bench     watchd beside runit, s6 and BusyBox's runit (scripts/bench --vm)
#   test      the black-box suite (test build, then the shipped binary)
#   powercut  the checks of what a power cut left, then watchd from its init script
#   crashstates  the logged installs, or the check of every crash state
#             (scripts/crashstates, scripts/crashstates-guest)
#   shell     watchd from its init script and a shell on the console
# With OpenWrt's init, the init (scripts/vm-init) mounts what the router
# needs and hands over to procd as pid 1, which starts ubusd, logd and, in
# the modes demo, powercut and shell, watchd through /etc/init.d/watchd as
# installed by its OpenWrt package; the mode itself runs as the service
# /etc/init.d/vm, on the console, and ends with a poweroff through procd.

VM=build-vm

vm_fetch_deb() {
    local pkg=$1 into=$2
    [ -d "$into" ] && return 0
    local dl
    dl=$(mktemp -d)
    chmod 755 "$dl"
    (cd "$dl" && apt-get download -qq "$pkg" >/dev/null 2>&1) ||
        { echo "watchd: cannot download $pkg" >&2; rm -rf "$dl"; exit 1; }
    dpkg-deb -x "$dl"/*.deb "$into.part"
    rm -rf "$dl"
    mv "$into.part" "$into"
}

vm_build() {
    mkdir -p "$VM"
    need_packages "${BUILD_PACKAGES[@]}" qemu-system-arm e2fsprogs f2fs-tools cpio libgtest-dev \
        mtd-utils squashfs-tools
    scripts/cross aarch64-musl >/dev/null
    scripts/cross aarch64-musl --test-build >/dev/null

    # Debian's arm64 kernel, unpacked, never installed; BusyBox from Debian's source.
    local kernel_pkg
    kernel_pkg=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
        sed -n 's/.*Depends: \(linux-image-[0-9].*-arm64\).*/\1/p' | head -1)
    [ -n "$kernel_pkg" ] || { echo "watchd: no arm64 kernel package found" >&2; exit 1; }
    vm_fetch_deb "$kernel_pkg:arm64" "$VM/kernel"
    vm_busybox
    VM_KERNEL=$(ls "$VM"/kernel/boot/vmlinuz-*)
    local modules
    modules=$(ls -d "$VM"/kernel/lib/modules/*)

    # The black-box tests, the scripted program and the power-cut checks,
    # static for AArch64.
    cmake -S tests/target -B "$VM/tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" \
        -DWATCHD_CJSON_SOURCE="$PWD/build-aarch64-musl/cjson-src" >/dev/null
    cmake --build "$VM/tests" >/dev/null

    local root=$VM/root
    rm -rf "$root"
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,etc/init.d,lib/modules,test,rom,overlay} \
        "$root"/usr/lib/watchd/{bin,data}
    cp "$VM/busybox-router/src/busybox" "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    # No modules.dep is shipped: load them in this order. crc32_generic is
    # needed for f2fs to mount at all.
    local m
    for m in drivers/virtio/virtio_mmio drivers/block/virtio_blk lib/crc16 fs/mbcache \
        fs/jbd2/jbd2 crypto/crc32c_generic fs/ext4/ext4 crypto/crc32_generic \
        lib/zstd/zstd_compress lib/lz4/lz4_compress lib/lz4/lz4hc_compress fs/f2fs/f2fs; do
        [ -f "$modules/kernel/$m.ko" ] || { echo "watchd: no module $m in the kernel package" >&2; exit 1; }
        cp "$modules/kernel/$m.ko" "$root/lib/modules/"
        basename "$m" >>"$root/lib/modules/order"
    done
    vm_flash_modules "$kernel_pkg" "$modules" "$root/lib/modules/flash"
    vm_openwrt "$root"
    if [ "$VM_PROCD" = 0 ]; then
        cat >"$root/etc/init.d/watchd" <<'INIT'
#!/bin/sh
# watchd as procd starts it: by its full path, in the foreground, its output
# on the console, started again whenever it ends.
while :; do
    /usr/lib/watchd/bin/watchd "$@"
    echo "watchd ended with $?; respawn in 5 s"
    sleep 5
done
INIT
        chmod 755 "$root/etc/init.d/watchd"
    fi
    cp "$VM/tests/blackbox_tests" "$VM/tests/fakeprog" "$VM/tests/powercut_check" "$root/test/"
    cp build-aarch64-musl-test/watchd "$root/test/watchd-test"
    cp "${WATCHD_VM_SHIPPED:-build-aarch64-musl/watchd}" "$root/test/watchd"
    # Files for the router's root beyond these (a dynamic watchd's libraries).
    [ -z "${WATCHD_VM_ROOT_ADD:-}" ] || cp -a "$WATCHD_VM_ROOT_ADD/." "$root/"
    sed -n "s/^REAL_TIME_CASES+\{0,1\}='\(.*\)'$/\1/p" scripts/test | tr -d '\n' >"$root/test/real-time-cases"
    cp scripts/vm-init "$root/init"
    chmod 755 "$root/init"
    cp scripts/vm-storage "$root/lib/vm-storage.sh"
    (cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$VM/initramfs.gz"
}

# BusyBox for the router, from Debian's source with Debian's own
# configuration of busybox-static and these changes: flock, which OpenWrt's
# shell libraries call; no syslogd, klogd and logread, whose work OpenWrt's
# logd does; and without the GNU regex extensions of vi and grep, which musl
# has not. Static against musl with 4 KiB pages, as watchd is; the kernel
# headers are the AArch64 ones of the cross toolchain. Built once, kept in
# build-vm/busybox-router.
VM_BUSYBOX_CONFIG=(FLOCK=y LOGREAD=n SYSLOGD=n KLOGD=n FEATURE_VI_REGEX_SEARCH=n EXTRA_COMPAT=n)
vm_busybox() {
    local dir=$VM/busybox-router
    local src=$dir/src stamp item
    need_packages make gcc-aarch64-linux-gnu linux-libc-dev-arm64-cross musl-dev:arm64
    [ -f "$src/Makefile" ] || fetch_source busybox "$src"
    stamp="$(head -1 "$src/debian/changelog") ${VM_BUSYBOX_CONFIG[*]}"
    [ -x "$src/busybox" ] && [ "$(cat "$dir/stamp" 2>/dev/null)" = "$stamp" ] && return 0
    echo "watchd: building BusyBox for the router"
    mkdir -p "$dir/kernel-include"
    for item in linux asm asm-generic mtd; do
        ln -sfn "/usr/aarch64-linux-gnu/include/$item" "$dir/kernel-include/$item"
    done
    cp "$src/debian/config/pkg/static" "$src/.config"
    for item in "${VM_BUSYBOX_CONFIG[@]}"; do
        sed -i -e "/^CONFIG_${item%=*}=/d" -e "/^# CONFIG_${item%=*} is not set/d" "$src/.config"
        if [ "${item#*=}" = y ]; then
            echo "CONFIG_${item%=*}=y" >>"$src/.config"
        else
            echo "# CONFIG_${item%=*} is not set" >>"$src/.config"
        fi
    done
    { yes '' || true; } | make -s -C "$src" oldconfig >/dev/null 2>&1
    rm -f "$src/busybox"
    make -s -C "$src" -j 2 CROSS_COMPILE=aarch64-linux-gnu- CC=aarch64-linux-musl-gcc \
        EXTRA_CFLAGS="-isystem $PWD/$dir/kernel-include" EXTRA_LDFLAGS=-Wl,-z,max-page-size=4096 \
        busybox >"$dir/build.log" 2>&1 ||
        { tail -n 20 "$dir/build.log" >&2; echo "watchd: BusyBox for the router did not build; see $dir/build.log" >&2; exit 1; }
    grep -q '^CONFIG_FLOCK=y' "$src/.config" ||
        { echo "watchd: BusyBox's configuration has no flock" >&2; exit 1; }
    echo "$stamp" >"$dir/stamp"
}

# OpenWrt's init in the router's root $1, when scripts/openwrt-build has its
# sources: procd, ubusd, logd, logread, validate_data, ubus, uci, jshn and
# jsonfilter (static for AArch64 against musl), rc.common, functions.sh,
# procd.sh and jshn.sh, the log service; watchd installed by its OpenWrt
# package's recipe from the AArch64 build, and enabled as an image build
# enables a package's service, with /etc/init.d/vm, the service that runs the
# mode. /sbin/udevtrigger lets the kernel make the device nodes: after
# procd's coldplug has put a tmpfs on /dev, it mounts devtmpfs there again.
# Without the sources, says which commits it would take and sets VM_PROCD=0:
# the router keeps BusyBox's init.
vm_openwrt() {
    local root=$1 staging status=0 err=$VM/openwrt-build.err
    VM_PROCD=0
    staging=$(scripts/openwrt-build --target aarch64-musl 2>"$err") || status=$?
    if [ "$status" = 3 ]; then
        echo "watchd: the router runs BusyBox's init, not OpenWrt's procd: its sources are missing" \
            "($(sed -n 's/^watchd:   \([^ ]*\)\.tar\.gz: .*commit \([0-9a-f]*\) of \([^ ,]*\).*/\1 (\3 \2)/p' "$err" |
                paste -sd' ')); put them in ${WATCHD_THIRD_PARTY:-../shared/third-party} or set WATCHD_THIRD_PARTY"
        return 0
    fi
    [ "$status" = 0 ] || { cat "$err" >&2; exit 1; }
    staging=$(printf '%s\n' "$staging" | tail -n 1)
    OPENWRT_TOP=$PWD
    . scripts/openwrtlib.sh
    openwrt_layout "$staging" "$(echo build-openwrt-aarch64-musl/src/openwrt-*/package)" "$root"
    cp "$staging/sbin/askfirst" "$root/sbin/"
    # procd's hotplug reads its scripts from there; the router needs none.
    mkdir -p "$root/etc/hotplug.d"
    openwrt_package_install build-aarch64-musl "$root" "$VM/pkg-install" || exit 1
    cat >"$root/sbin/udevtrigger" <<'TRIGGER'
#!/bin/sh
# coldplug: the kernel's devtmpfs has every device node; procd's /dev/pts and
# /dev/shm again on top of it.
mount -t devtmpfs -o mode=0755,nosuid devtmpfs /dev
mkdir -p /dev/pts /tmp/shm
mount -t devpts -o noexec,nosuid devpts /dev/pts
chmod 1777 /tmp/shm
ln -sfn /tmp/shm /dev/shm
TRIGGER
    cat >"$root/etc/init.d/vm" <<'SERVICE'
#!/bin/sh /etc/rc.common
# The emulated router's mode (scripts/vm): the second half of its init, once,
# its output on the console.
START=99
USE_PROCD=1

start_service() {
	procd_open_instance
	procd_set_param command /bin/sh /init
	procd_set_param env WATCHD_VM_STAGE=mode
	procd_close_instance
}
SERVICE
    chmod 0755 "$root/sbin/udevtrigger" "$root/etc/init.d/vm"
    # procd.sh takes its lock in /var/lock, which is in RAM on the router.
    local service
    mkdir -p "$root/tmp/lock"
    for service in log watchd vm; do
        (cd "$root" && IPKG_INSTROOT=$PWD bash ./etc/rc.common "./etc/init.d/$service" enable) ||
            { echo "watchd: cannot enable $service in the router's root" >&2; exit 1; }
    done
    rm -rf "$root/tmp/lock"
    VM_PROCD=1
}

# The program directory, read-only on the router: watchd, its config and the
# programs it keeps running.
vm_progs() {
    local mode=$1
    local progs=$VM/progs
    rm -rf "$progs"
    mkdir -p "$progs"
    cp "${WATCHD_VM_WATCHD:-build-aarch64-musl/watchd}" "$progs/watchd"
    case "$mode" in
        measure)
            printf '#!/bin/sh\nexec sleep 100000\n' >"$progs/idle"
            chmod 755 "$progs/idle"
            local p
            for p in a b c d; do ln -s idle "$progs/$p"; done
            echo '{"__watch":{"processes":[{"base":"a"},{"base":"b"},{"base":"c"},{"base":"d"}]}}' \
                >"$progs/config"
            ;;
        bench)
            # What scripts/bench --vm laid out in build-vm/bench.
            cp -a "$VM/bench/." "$progs/"
            ;;
        powercut)
            # One program asks for installs in a varying order: a plugin
            # archive that holds both programs and 300 kB of plugin data, one
            # of two Lua packages, or nothing. The other just runs.
            mkdir -p "$progs/plugin"
            cat >"$progs/plugin/asker" <<'ASKER'
#!/bin/sh
echo "asker: started as $0 $*"
pkgs=/usr/lib/watchd/bin
sleep 0.$(( $(od -An -N1 -tu1 /dev/urandom) % 5 ))
case $(( $(od -An -N1 -tu1 /dev/urandom) % 4 )) in
0|1) cp $pkgs/plugin.tgz /tmp/.uci/vqupgrade.tgz; exit 130 ;;
2) cp $pkgs/psec-$(( $(od -An -N1 -tu1 /dev/urandom) % 2 )) /tmp/.uci/vqupgrade.tgz; exit 131 ;;
*) exit 132 ;;
esac
ASKER
            printf '#!/bin/sh\nwhile :; do sleep 5; done\n' >"$progs/plugin/idle"
            chmod 755 "$progs/plugin/asker" "$progs/plugin/idle"
            head -c 300000 /dev/urandom >"$progs/plugin/plugin.bin"
            tar -czf "$progs/plugin.tgz" -C "$progs/plugin" asker idle plugin.bin
            head -c 40000 /dev/urandom >"$progs/psec-0"
            head -c 90000 /dev/urandom >"$progs/psec-1"
            cp "$progs/plugin/asker" "$progs/plugin/idle" "$progs/"
            echo '{"__watch":{"processes":[{"base":"asker"},{"base":"idle"}]}}' >"$progs/config"
            ;;
        tour)
            # The test build, whose delays the guest's init divides.
            cp build-aarch64-musl-test/watchd "$progs/watchd"
            cp scripts/demo-tour-engine "$progs/torvin-dpi-inner"
            cp scripts/demo-tour "$progs/demo-tour"
            echo '{"__watch":{"processes":[{"base":"torvin-dpi-inner","excheck":true}]}}' \
                >"$progs/config"
            ;;
        *)
            cp scripts/demo-engine "$progs/torvin-dpi-inner"
            echo '{"__watch":{"processes":[{"base":"torvin-dpi-inner","excheck":true}]}}' \
                >"$progs/config"
            ;;
    esac
    rm -f "$VM/progs.img"
    mkfs.ext4 -q -F -L progs -d "$progs" "$VM/progs.img" 32M
}

# The flash of an OpenWrt router, for the emulated one. Debian's arm64 kernel
# has MTD, UBI (with its block device), UBIFS, JFFS2, squashfs and overlayfs
# as modules but no MTD emulator: block2mtd is built out of tree from
# Debian's linux-source-6.1 and the kernel's own headers, patched so that a
# write or an erase has reached the disk when it returns, as on raw flash,
# and so that its write unit can be a NAND page. Built once, kept in
# build-vm/flash-modules. The modules land in DEST; the init loads them only
# when the router boots from flash.
vm_flash_modules() {
    local kernel_pkg=$1 modules=$2 dest=$3
    local patch=scripts/patches/block2mtd-write-through.patch
    local cache=$VM/flash-modules stamp
    stamp="${kernel_pkg%:*} $(sha256sum <"$patch" | cut -c1-16)"
    if [ "$(cat "$cache/stamp" 2>/dev/null)" != "$stamp" ]; then
        need_packages linux-source-6.1 linux-kbuild-6.1 gcc-aarch64-linux-gnu patch
        local work
        # Kbuild takes no blanks in its paths: the build runs below /tmp.
        work=$(mktemp -d)
        if ! vm_build_block2mtd "${kernel_pkg%:*}" "$PWD/$patch" "$work"; then
            echo "watchd: cannot build block2mtd; the build is in $work" >&2
            exit 1
        fi
        rm -rf "$cache"
        mkdir -p "$cache"
        aarch64-linux-gnu-strip --strip-debug -o "$cache/block2mtd.ko" "$work/mod/block2mtd.ko"
        rm -rf "$work"
        echo "$stamp" >"$cache/stamp"
    fi
    mkdir -p "$dest"
    cp "$cache/block2mtd.ko" "$dest/"
    local m
    for m in drivers/mtd/mtd drivers/mtd/mtd_blkdevs drivers/mtd/mtdblock drivers/mtd/ubi/ubi \
        fs/ubifs/ubifs fs/jffs2/jffs2 fs/squashfs/squashfs fs/overlayfs/overlay crypto/zstd; do
        [ -f "$modules/kernel/$m.ko" ] || { echo "watchd: no module $m in the kernel package" >&2; exit 1; }
        cp "$modules/kernel/$m.ko" "$dest/"
    done
}

# block2mtd for the kernel package KERNEL (linux-image-<version>-arm64),
# built in WORK (removed by the caller): 1 on any failure.
vm_build_block2mtd() {
    local kernel=$1 patch=$2 work=$3
    local headers=${kernel/linux-image-/linux-headers-}
    chmod 755 "$work"
    (cd "$work" && apt-get download -qq "$headers:arm64" "${headers%-arm64}-common" >/dev/null 2>&1) ||
        { echo "watchd: cannot download $headers" >&2; return 1; }
    local deb
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/headers" || return 1; done
    # The headers point at the build tools of linux-kbuild-6.1 and at their
    # common part by absolute paths; here both lie below WORK.
    mkdir -p "$work/headers/usr/lib"
    ln -s /usr/lib/linux-kbuild-6.1 "$work/headers/usr/lib/linux-kbuild-6.1"
    sed -i "s#^include /usr/src/#include $work/headers/usr/src/#" "$work/headers/usr/src/$headers/Makefile"
    mkdir -p "$work/src" "$work/mod"
    tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$work/src" --strip-components=1 \
        linux-source-6.1/drivers/mtd/devices/block2mtd.c || return 1
    patch -s -d "$work/src" -p1 <"$patch" || return 1
    cp "$work/src/drivers/mtd/devices/block2mtd.c" "$work/mod/"
    echo 'obj-m := block2mtd.o' >"$work/mod/Kbuild"
    make -s -C "$work/headers/usr/src/$headers" M="$work/mod" ARCH=arm64 \
        CROSS_COMPILE=aarch64-linux-gnu- CC=aarch64-linux-gnu-gcc modules >"$work/build.log" 2>&1 ||
        { cat "$work/build.log" >&2; return 1; }
}

# The router's root as OpenWrt ships it: the guest's whole tree with the
# program directory of the last vm_progs, as a squashfs image at $1.
vm_rom() {
    local out=$1 rom=$VM/rom
    rm -rf "$rom" "$out"
    cp -a "$VM/root" "$rom"
    cp -a "$VM/progs/." "$rom/usr/lib/watchd/bin/"
    mksquashfs "$rom" "$out" -comp xz -all-root -noappend -quiet >/dev/null
    rm -rf "$rom"
}

# An erased flash chip of $2 bytes at $1: every bit set.
vm_erased() {
    rm -f "$1"
    head -c "$2" /dev/zero | tr '\0' '\377' >"$1"
}

vm_data() {
    local fs=$1 image=$2
    rm -f "$image" "$image.rom"
    case "$fs" in
        ext4) mkfs.ext4 -q -F -L data "$image" 32M ;;
        f2fs) truncate -s 128M "$image" && mkfs.f2fs -q -f -l data "$image" >/dev/null ;;
        ubifs)
            # 256 MiB of NAND, 2 KiB pages, 128 KiB erase blocks, as a
            # UBI image: a squashfs rootfs volume and an empty rootfs_data
            # volume that takes the rest of the flash at the first attach;
            # UBIFS formats it at its first mount. The image sequence
            # number is fixed: the image is written afresh for every run.
            vm_rom "$VM/rom.squashfs"
            cat >"$VM/ubinize.cfg" <<CFG
[rootfs]
mode=ubi
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_size=$(stat -c %s "$VM/rom.squashfs")
image=$VM/rom.squashfs

[rootfs_data]
mode=ubi
vol_id=1
vol_type=dynamic
vol_name=rootfs_data
vol_size=1MiB
vol_flags=autoresize
CFG
            ubinize -o "$VM/ubi.img" -m 2048 -p 128KiB -Q 1 "$VM/ubinize.cfg"
            vm_erased "$image" $((256 * 1024 * 1024))
            dd if="$VM/ubi.img" of="$image" conv=notrunc status=none
            rm -f "$VM/ubi.img" "$VM/ubinize.cfg" "$VM/rom.squashfs"
            ;;
        jffs2)
            # NOR flash with 64 KiB erase blocks: the squashfs rootfs
            # partition (IMAGE.rom, padded to whole erase blocks) and an
            # erased rootfs_data partition of 16 MiB that JFFS2 takes as an
            # empty file system.
            vm_rom "$image.rom"
            local size
            size=$(stat -c %s "$image.rom")
            truncate -s $(((size + 65535) / 65536 * 65536)) "$image.rom"
            vm_erased "$image" $((16 * 1024 * 1024))
            ;;
        *) echo "watchd: no file system $fs" >&2; exit 2 ;;
    esac
}

vm_qemu() {
    local mode=$1 data=$2 append=${3:-}
    # Flash under block2mtd writes every page through to its disk, as raw
    # flash has programmed a page when the write returns. That disk shows
    # the guest no write cache, and qemu keeps what it wrote in this
    # machine's page cache without flushing it: a power cut of the router is
    # a SIGKILL of qemu, which loses nothing qemu has written to the image.
    local cache= wce=
    case " $append " in
        *" watchd_fs=ubifs "* | *" watchd_fs=jffs2 "*) cache=,cache=unsafe wce=,config-wce=off ;;
    esac
    VM_CONSOLE=${VM_CONSOLE:-$VM/console-$mode.log}
    local data_disk=(-drive "if=none,id=data,file=$data,format=raw$cache")
    if [ -n "${VM_DATA_LOG:-}" ]; then
        data_disk=(-blockdev "driver=file,node-name=data-image,filename=$data"
            -blockdev "driver=file,node-name=data-log,filename=$VM_DATA_LOG"
            -blockdev "driver=blklogwrites,node-name=data,file=data-image,log=data-log")
    fi
    QEMU=(qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 2 -accel tcg,thread=multi -m 512
        -display none -monitor none -no-reboot -nic none
        -kernel "$VM_KERNEL" -initrd "$VM/initramfs.gz"
        -append "console=ttyAMA0 quiet panic=-1 watchd_mode=$mode $append ${WATCHD_VM_APPEND:-}"
        -drive "if=none,id=progs,file=$VM/progs.img,format=raw,readonly=on"
        -device virtio-blk-device,drive=progs,serial=progs
        "${data_disk[@]}"
        -device "virtio-blk-device,drive=data,serial=data$wce"
        -chardev "stdio,id=console,signal=on,logfile=$VM_CONSOLE" -serial chardev:console)
    if [ -f "$data.rom" ]; then
        QEMU+=(-drive "if=none,id=rom,file=$data.rom,format=raw,cache=unsafe"
            -device "virtio-blk-device,drive=rom,serial=rom$wce")
    fi
}


# With OpenWrt's init built, the console $1 must show that procd ran the
# router as pid 1 with ubusd and logd.
vm_init_check() {
    [ "$VM_PROCD" = 1 ] || return 0
    if ! grep -q 'watchd-vm: init: procd (pid 1), ubusd, logd running' "$1"; then
        echo "watchd: the router's init was not procd with ubusd and logd; console in $1" >&2
        return 1
    fi
}

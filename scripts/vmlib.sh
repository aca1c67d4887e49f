# The emulated AArch64 router, shared by scripts/vm and scripts/powercut.
# Sourced after scripts/deps.sh, from the top of the checkout. Everything it
# fetches and builds lands in build-vm/.
#   vm_build             the kernel, BusyBox, the static test programs and the
#                        initial RAM filesystem (the same for every mode)
#   vm_progs MODE        the read-only program disk for a mode
#   vm_data FS IMAGE     a fresh data disk: ext4 or f2fs
#   vm_qemu MODE DATA [APPEND]   fills the array QEMU with the command that
#                        boots the router; its console goes to VM_CONSOLE
# The guest's init takes its mode from the kernel command line:
#   demo      watchd from its init script, the demo engine under it
#   measure   watchd with four programs that only wait: VmRSS, RssAnon
#   bench     watchd beside runit, s6 and BusyBox's runit (scripts/bench --vm)
#   test      the black-box suite (test build, then the shipped binary)
#   powercut  the checks of what a power cut left, then watchd from its init script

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
    need_packages "${BUILD_PACKAGES[@]}" qemu-system-arm e2fsprogs f2fs-tools cpio libgtest-dev
    scripts/cross aarch64-musl >/dev/null
    scripts/cross aarch64-musl --test-build >/dev/null

    # Debian's arm64 kernel and static BusyBox, unpacked, never installed.
    local kernel_pkg
    kernel_pkg=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
        sed -n 's/.*Depends: \(linux-image-[0-9].*-arm64\).*/\1/p' | head -1)
    [ -n "$kernel_pkg" ] || { echo "watchd: no arm64 kernel package found" >&2; exit 1; }
    vm_fetch_deb "$kernel_pkg:arm64" "$VM/kernel"
    vm_fetch_deb busybox-static:arm64 "$VM/busybox"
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
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,etc/init.d,lib/modules,test} \
        "$root"/usr/lib/watchd/{bin,data}
    cp "$VM/busybox/bin/busybox" "$root/bin/busybox"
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
    cp "$VM/tests/blackbox_tests" "$VM/tests/fakeprog" "$VM/tests/powercut_check" "$root/test/"
    cp build-aarch64-musl-test/watchd "$root/test/watchd-test"
    cp build-aarch64-musl/watchd "$root/test/watchd"
    sed -n "s/^REAL_TIME_CASES+\{0,1\}='\(.*\)'$/\1/p" scripts/test | tr -d '\n' >"$root/test/real-time-cases"
    cp scripts/vm-init "$root/init"
    chmod 755 "$root/init"
    (cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$VM/initramfs.gz"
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
        *)
            cp scripts/demo-engine "$progs/torvin-dpi-inner"
            echo '{"__watch":{"processes":[{"base":"torvin-dpi-inner","excheck":true}]}}' \
                >"$progs/config"
            ;;
    esac
    rm -f "$VM/progs.img"
    mkfs.ext4 -q -F -L progs -d "$progs" "$VM/progs.img" 32M
}

vm_data() {
    local fs=$1 image=$2
    rm -f "$image"
    case "$fs" in
        ext4) mkfs.ext4 -q -F -L data "$image" 32M ;;
        f2fs) truncate -s 128M "$image" && mkfs.f2fs -q -f -l data "$image" >/dev/null ;;
        *) echo "watchd: no file system $fs" >&2; exit 2 ;;
    esac
}

vm_qemu() {
    local mode=$1 data=$2 append=${3:-}
    VM_CONSOLE=${VM_CONSOLE:-$VM/console-$mode.log}
    QEMU=(qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 2 -accel tcg,thread=multi -m 512
        -display none -monitor none -no-reboot -nic none
        -kernel "$VM_KERNEL" -initrd "$VM/initramfs.gz"
        -append "console=ttyAMA0 quiet panic=-1 watchd_mode=$mode $append"
        -drive "if=none,id=progs,file=$VM/progs.img,format=raw,readonly=on"
        -device virtio-blk-device,drive=progs,serial=progs
        -drive "if=none,id=data,file=$data,format=raw"
        -device virtio-blk-device,drive=data,serial=data
        -chardev "stdio,id=console,signal=on,logfile=$VM_CONSOLE" -serial chardev:console)
}

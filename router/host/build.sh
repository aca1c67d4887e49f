# The emulated router's build (router/host/lib.sh): the kernel and its
# modules, BusyBox, OpenWrt's init, the root and its initramfs, each a step
# of its own; vm_build takes them in turn.

vm_fetch_deb() {
    local pkg=$1 into=$2
    [ -d "$into" ] && return 0
    local dl
    dl=$(mktemp -d)
    chmod 755 "$dl"
    (cd "$dl" && apt_locked apt-get download -qq "$pkg" >/dev/null 2>&1) ||
        { echo "watchd: cannot download $pkg" >&2; rm -rf "$dl"; exit 1; }
    dpkg-deb -x "$dl"/*.deb "$into.part"
    rm -rf "$dl"
    mv "$into.part" "$into"
}

# The whole router, step by step; the root and the initramfs are the same for
# every mode.
vm_build() {
    mkdir -p "$VM"
    need_packages "${BUILD_PACKAGES[@]}" "$VM_QEMU_PKG" e2fsprogs f2fs-tools cpio libgtest-dev \
        mtd-utils squashfs-tools "g++-${VM_GNU//_/-}"
    scripts/cross "$VM_TARGET" >/dev/null
    scripts/cross "$VM_TARGET" --test-build >/dev/null
    vm_cc
    vm_kernel
    vm_busybox
    vm_test_programs
    vm_root "$VM/root"
    vm_initramfs "$VM/root"
}

# Debian's kernel of the router's flavour, unpacked, never installed, or the
# kernel built from source for a router Debian has none for: sets VM_KERNEL
# (the image), VM_KERNEL_PKG (its package, or what the source build is keyed
# by) and VM_MODULES (its modules' tree).
vm_kernel() {
    [ "$VM_FLAVOUR" != - ] || { vm_kernel_source; return 0; }
    if ! has_foreign_arch "$VM_DEB"; then
        need_root "the router's kernel needs dpkg --add-architecture $VM_DEB"
        apt_locked dpkg --add-architecture "$VM_DEB"
        apt_locked apt-get -o DPkg::Lock::Timeout=300 update -qq
    fi
    VM_KERNEL_PKG=$(apt-cache depends "linux-image-$VM_FLAVOUR:$VM_DEB" 2>/dev/null |
        sed -n "s/.*Depends: \(linux-image-[0-9].*-$VM_FLAVOUR\).*/\1/p" | head -1)
    [ -n "$VM_KERNEL_PKG" ] || { echo "watchd: no $VM_FLAVOUR kernel package found" >&2; exit 1; }
    vm_fetch_deb "$VM_KERNEL_PKG:$VM_DEB" "$VM/kernel"
    VM_KERNEL=$(ls "$VM"/kernel/boot/vmlinuz-*)
    VM_MODULES=$(ls -d "$VM"/kernel/lib/modules/*)
}

# The kernel of router/host/kernel-ARCH.config, Linux from Debian's
# linux-source-6.1 with block2mtd's patch (the flash), built once into
# $VM/kernel and kept there until the configuration, the patch or the
# source package changes: vmlinux and its modules' tree as Debian's
# packages lay it out. About 12 minutes on two idle cores.
vm_kernel_source() {
    local config=router/host/kernel-$VM_ARCH.config
    local patch=router/host/patches/block2mtd-write-through.patch
    local dir=$VM/kernel key
    need_packages linux-source-6.1 "gcc-${VM_GNU//_/-}" make bc flex bison patch xz-utils kmod
    key="$(dpkg-query -W -f '${Version}' linux-source-6.1) $(cat "$config" "$patch" | sha256sum | cut -c1-16)"
    VM_KERNEL_PKG="linux-source-6.1 $key"
    build_once "$dir" "$key" "$VM/kernel.log" "building the router's kernel (about 10 minutes)" \
        vm_kernel_make "$PWD/$config" "$PWD/$patch" "$PWD/$dir"
    VM_KERNEL=$dir/vmlinux
    VM_MODULES=$(ls -d "$dir"/lib/modules/*)
}

# Configures and builds the kernel with the configuration $1 on top of
# allnoconfig and the patch $2, into the folder $3.
vm_kernel_make() {
    local config=$1 patch=$2 dir=$3 work o
    work=$(mktemp -d)
    # Expanded now: the trap runs when build_once's subshell ends, after
    # this function's locals are gone.
    trap "rm -rf '$work'" EXIT
    tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$work"
    local src=$work/linux-source-6.1
    patch -s -d "$src" -p1 <"$patch"
    local make=(make -C "$src" -j "$(nproc)" ARCH="$VM_KARCH" CROSS_COMPILE="$VM_GNU-")
    "${make[@]}" KCONFIG_ALLCONFIG="$config" allnoconfig
    # Kconfig drops what it cannot have without a word: every line asked
    # for must be in the result.
    for o in $(grep -o '^CONFIG_[A-Za-z0-9_]*=.*' "$config"); do
        grep -qxF "$o" "$src/.config" || { echo "the kernel's configuration has no $o"; return 1; }
    done
    grep -qx '# CONFIG_MIPS_FP_SUPPORT is not set' "$src/.config" || [ "$VM_KARCH" != mips ] ||
        { echo "the kernel's configuration has an FPU emulator"; return 1; }
    "${make[@]}" vmlinux modules
    rm -rf "$dir"
    mkdir -p "$dir"
    "${make[@]}" INSTALL_MOD_PATH="$dir" INSTALL_MOD_STRIP=1 modules_install
    "$VM_GNU-strip" -o "$dir/vmlinux" "$src/vmlinux"
    cp "$src/.config" "$dir/config"
}

# The kernel modules $2... of the kernel package into the folder $1; those
# built into the kernel are left out.
vm_copy_modules() {
    local dest=$1 m
    shift
    mkdir -p "$dest"
    for m in "$@"; do
        grep -qx "kernel/$m.ko" "$VM_MODULES/modules.builtin" && continue
        [ -f "$VM_MODULES/kernel/$m.ko" ] || { echo "watchd: no module $m in the kernel package" >&2; exit 1; }
        cp "$VM_MODULES/kernel/$m.ko" "$dest/"
    done
}

# The C++ runtime of the tests on a router without an FPU (MIPS), where
# Debian's libstdc++ and libgcc, built for an FPU, die of SIGILL at their
# first float instruction (the hash tables' rehash policy, std::filesystem's
# growth, the unwinder's register saves): libstdc++ and libgcc's DWARF
# unwinder built from gcc's source with the router's soft-float stand-in
# toolchain, against its musl. Built once into $VM/c++ (include/c++,
# lib/libstdc++.a, lib/libunwind-dw2.a) and kept while gcc's source, the
# toolchain and these functions are the same. A few minutes.
vm_cxx_runtime() {
    local tarball key
    need_packages gcc-12-source
    for tarball in /usr/src/gcc-12/gcc-12*.tar.xz; do break; done
    key="$(dpkg-query -W -f '${Version}' gcc-12-source) $(cat "build-targets/$VM_TOOLCHAIN/.watchd-stamp")"
    key="$key $(declare -f vm_cxx_runtime_make vm_unwinder_make | sha256sum | cut -c1-16)"
    build_once "$VM/c++" "$key" "$VM/c++.log" "building libstdc++ without an FPU (a few minutes)" \
        vm_cxx_runtime_make "$tarball" "$PWD/build-targets/$VM_TOOLCHAIN" "$PWD/$VM/c++"
}

# libstdc++ from gcc's source tarball $1, built with the stand-in toolchain
# $2, installed into $3. Its C++ is compiled by the toolchain's cc: its c++
# puts Debian's libstdc++ headers after the ones being built, whose
# include_next then lands on Debian's copy of the same header (fenv.h's
# guard is the same, and musl's fenv.h never comes).
vm_cxx_runtime_make() {
    local tarball=$1 tc=$2 dir=$3 work
    work=$(mktemp -d)
    # Expanded now: the trap runs when build_once's subshell ends.
    trap "rm -rf '$work'" EXIT
    tar -xJf "$tarball" -C "$work" --strip-components=1 --exclude='*/testsuite/*' \
        --exclude='*/gcc/*' --exclude='*/libgo/*' --exclude='*/libphobos/*' --exclude='*/libgfortran/*' \
        --exclude='*/libsanitizer/*' --exclude='*/gotools/*' --exclude='*/libada/*' --exclude='*/gnattools/*'
    # What configure reads of the compiler's own folder, and the test
    # suite's makefile, which it writes even when unused.
    tar -xJf "$tarball" -C "$work" --strip-components=1 --wildcards '*/gcc/BASE-VER' '*/gcc/DATESTAMP' \
        '*/gcc/DEV-PHASE' '*/libstdc++-v3/testsuite/Makefile.*'
    # gthr.h's choice, which gcc's build makes beside libstdc++'s.
    cp "$work/libgcc/gthr-posix.h" "$work/libgcc/gthr-default.h"
    mkdir "$work/build"
    (cd "$work/build" && "$work/libstdc++-v3/configure" --host="${VM_GNU%-gnu}-musl" \
        --build="$(gcc -dumpmachine)" --prefix="$dir" --with-gxx-include-dir="$dir/include/c++" \
        --disable-multilib --disable-shared --enable-static --disable-nls --disable-libstdcxx-pch \
        CC="$tc/bin/cc" CXX="$tc/bin/cc" AR="$tc/bin/ar" RANLIB="$tc/bin/ranlib" NM="$tc/bin/nm" \
        CFLAGS=-O2 CXXFLAGS=-O2)
    nice make -C "$work/build" -j "$(nproc)"
    rm -rf "$dir"
    make -C "$work/build" install
    vm_unwinder_make "$work" "$tc" "$dir/lib/libunwind-dw2.a"
}

# libgcc's DWARF unwinder from gcc's source at $1 with the toolchain $2, as
# the archive $3: Debian's libgcc_eh.a holds it hard-float, and its lookup
# of the frame tables asks glibc's _dl_find_object; built for musl, that
# lookup takes the tables crtbeginT.o registers in a static program, or
# dl_iterate_phdr's. Outside gcc's build, the headers it makes are stubs:
# the compiler itself gives what the unwinder asks of the CPU
# (-fbuilding-libgcc's __LIBGCC_ macros).
vm_unwinder_make() {
    local src=$1/libgcc tc=$2 out=$3 stub=$1/unwind-stub cpu part
    case "$VM_GNU" in
        mips*) cpu=mips ;;
        *) echo "no unwinder's configuration for $VM_GNU" >&2; return 1 ;;
    esac
    mkdir -p "$stub"
    : >"$stub/tconfig.h"
    : >"$stub/coretypes.h"
    : >"$stub/libgcc_tm.h"
    echo '#define DWARF_REG_TO_UNWIND_COLUMN(r) (r)' >"$stub/tm.h"
    printf '#include <%s>\n' stddef.h stdlib.h string.h sys/types.h unistd.h limits.h >"$stub/tsystem.h"
    printf '%s\n' '#define gcc_assert(e) ((void)(!(e) ? abort(), 0 : 0))' \
        '#define gcc_unreachable() abort()' >>"$stub/tsystem.h"
    cp "$src/unwind-generic.h" "$stub/unwind.h"
    cp "$src/config/$cpu/linux-unwind.h" "$stub/md-unwind-support.h"
    for part in unwind-dw2 unwind-dw2-fde-dip; do
        "$tc/bin/cc" -O2 -fbuilding-libgcc -DIN_LIBGCC2 -DHAVE_LD_EH_FRAME_HDR -DTARGET_DL_ITERATE_PHDR \
            -fexceptions -fno-stack-protector -I"$stub" -I"$src/config/$cpu" -I"$src" -I"$1/include" \
            -c "$src/$part.c" -o "$stub/$part.o"
    done
    rm -f "$out"
    "$tc/bin/ar" rcs "$out" "$stub"/unwind-dw2.o "$stub"/unwind-dw2-fde-dip.o
}

# The black-box tests, the scripted program and the power-cut checks,
# static against the router's glibc cross toolchain, or, on a router
# without an FPU, against its musl with the C++ runtime of vm_cxx_runtime;
# there no test program may hold an FPU instruction.
vm_test_programs() {
    [ "$VM_KARCH" != mips ] || vm_cxx_runtime
    cmake -S tests/target -B "$VM/tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$VM_ARCH.cmake" \
        -DWATCHD_CJSON_SOURCE="$PWD/build-$VM_TARGET/cjson-src" >/dev/null
    cmake --build "$VM/tests" >/dev/null
    [ "$VM_KARCH" = mips ] || return 0
    cmake --build "$VM/tests" --target fpu_probe >/dev/null
    (
        . router/openwrt/targets.sh
        . router/openwrt/toolchain.sh
        [ "$(target_fpu_count "$VM_TOOLCHAIN" "$VM"/tests/{blackbox_tests,fakeprog,powercut_check,crashreplay} \
            2>/dev/null)" = 0 ]
    ) || { echo "watchd: the tests hold FPU instructions: $VM/tests" >&2; exit 1; }
}

# Modules the init loads at every boot, in this order (no modules.dep is
# shipped). crc32_generic is needed for f2fs to mount at all.
VM_BOOT_MODULES=(drivers/virtio/virtio_mmio drivers/block/virtio_blk lib/crc16 fs/mbcache
    fs/jbd2/jbd2 crypto/crc32c_generic fs/ext4/ext4 crypto/crc32_generic
    lib/zstd/zstd_compress lib/lz4/lz4_compress lib/lz4/lz4hc_compress fs/f2fs/f2fs)

# The router's root at $1: BusyBox, the kernel's modules, OpenWrt's init when
# its sources are at hand, the tests and the guest's scripts.
vm_root() {
    local root=$1 m
    rm -rf "$root"
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,etc/init.d,lib/modules,lib/vm,test,rom,overlay} \
        "$root"/usr/lib/watchd/{bin,data}
    cp "$VM/busybox-router/src/busybox" "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    vm_copy_modules "$root/lib/modules" "${VM_BOOT_MODULES[@]}"
    for m in "${VM_BOOT_MODULES[@]}"; do
        [ ! -f "$root/lib/modules/$(basename "$m").ko" ] || basename "$m"
    done >"$root/lib/modules/order"
    vm_flash_modules "$root/lib/modules/flash"
    vm_openwrt "$root"
    [ "$VM_PROCD" = 1 ] || install -m 755 router/guest/watchd.init "$root/etc/init.d/watchd"
    cp "$VM/tests/blackbox_tests" "$VM/tests/fakeprog" "$VM/tests/powercut_check" "$root/test/"
    [ ! -f "$VM/tests/fpu_probe" ] || cp "$VM/tests/fpu_probe" "$root/test/fpu-probe"
    cp "build-$VM_TARGET-test/watchd" "$root/test/watchd-test"
    cp "${WATCHD_VM_SHIPPED:-build-$VM_TARGET/watchd}" "$root/test/watchd"
    # Files for the router's root beyond these (a dynamic watchd's libraries).
    [ -z "${WATCHD_VM_ROOT_ADD:-}" ] || cp -a "$WATCHD_VM_ROOT_ADD/." "$root/"
    grep -v '^#' tests/blackbox/real-time-cases | paste -sd: | tr -d '\n' >"$root/test/real-time-cases"
    install -m 755 router/guest/init "$root/init"
    cp router/guest/storage.sh router/guest/lib.sh router/guest/flash-layout.sh "$root/lib/vm/"
    cp -R router/guest/modes "$root/lib/vm/modes"
}

# The router's root $1 as its initial RAM filesystem.
vm_initramfs() {
    (cd "$1" && find . | cpio -o -H newc --quiet) | gzip -1 >"$VM/initramfs.gz"
}

# BusyBox for the router, from Debian's source with Debian's own
# configuration of busybox-static and these changes: flock, which OpenWrt's
# shell libraries call; no syslogd, klogd and logread, whose work OpenWrt's
# logd does; and without the GNU regex extensions of vi and grep, which musl
# has not. Static against musl with 4 KiB pages, as watchd is; the kernel
# headers are those of the router's cross toolchain. Built once, kept in
# $VM/busybox-router.
VM_BUSYBOX_CONFIG=(FLOCK=y LOGREAD=n SYSLOGD=n KLOGD=n FEATURE_VI_REGEX_SEARCH=n EXTRA_COMPAT=n)
vm_busybox() {
    local dir=$VM/busybox-router
    local src=$dir/src
    need_packages make "gcc-${VM_GNU//_/-}" "linux-libc-dev-$VM_DEB-cross"
    [ "$VM_TOOLCHAIN" != - ] || need_packages "musl-dev:$VM_DEB"
    [ -f "$src/Makefile" ] || fetch_source busybox "$src"
    [ -x "$src/busybox" ] || rm -f "$dir/.watchd-stamp"
    build_once "$dir" "$(head -1 "$src/debian/changelog") ${VM_BUSYBOX_CONFIG[*]} $VM_CC" "$dir/build.log" \
        "building BusyBox for the router" vm_busybox_make "$dir"
}

# Configures and builds the BusyBox source in $1/src.
vm_busybox_make() {
    local dir=$1 src=$1/src item
    mkdir -p "$dir/kernel-include"
    for item in linux asm asm-generic mtd; do
        ln -sfn "/usr/$VM_GNU/include/$item" "$dir/kernel-include/$item"
    done
    cp "$src/debian/config/pkg/static" "$src/.config"
    kconfig_set "$src/.config" "${VM_BUSYBOX_CONFIG[@]}"
    { yes '' || true; } | make -s -C "$src" oldconfig >/dev/null 2>&1
    rm -f "$src/busybox"
    make -s -C "$src" -j 2 CROSS_COMPILE="$VM_CROSS" CC="$VM_CC" \
        EXTRA_CFLAGS="-isystem $PWD/$dir/kernel-include" EXTRA_LDFLAGS=-Wl,-z,max-page-size=4096 busybox
    grep -q '^CONFIG_FLOCK=y' "$src/.config" || { echo "BusyBox's configuration has no flock"; exit 1; }
}

# OpenWrt's init in the router's root $1, when scripts/openwrt-build has its
# sources: procd, ubusd, logd, logread, validate_data, ubus, uci, jshn and
# jsonfilter (static for the router's CPU against musl), rc.common, functions.sh,
# procd.sh and jshn.sh, the log service; watchd installed by its OpenWrt
# package's recipe from the router's musl build, and enabled as an image build
# enables a package's service, with /etc/init.d/vm, the service that runs the
# mode. /sbin/udevtrigger lets the kernel make the device nodes: after
# procd's coldplug has put a tmpfs on /dev, it mounts devtmpfs there again.
# Without the sources, says which commits it would take and sets VM_PROCD=0:
# the router keeps BusyBox's init.
vm_openwrt() {
    local root=$1 staging status=0 err=$VM/openwrt-build.err
    VM_PROCD=0
    staging=$(router/openwrt/build --target "$VM_TARGET" 2>"$err") || status=$?
    if [ "$status" = 3 ]; then
        echo "watchd: the router runs BusyBox's init, not OpenWrt's procd: its sources are missing" \
            "($(sed -n 's/^watchd:   \([^ ]*\)\.tar\.gz: .*commit \([0-9a-f]*\) of \([^ ,]*\).*/\1 (\3 \2)/p' "$err" |
                paste -sd' ')); put them in ${WATCHD_THIRD_PARTY:-../shared/third-party} or set WATCHD_THIRD_PARTY"
        return 0
    fi
    [ "$status" = 0 ] || { cat "$err" >&2; exit 1; }
    OPENWRT_TOP=$PWD
    . router/openwrt/lib.sh
    openwrt_layout "$staging" "$(echo "build-openwrt-$VM_TARGET"/src/openwrt-*/package)" "$root"
    cp "$staging/sbin/askfirst" "$root/sbin/"
    # procd's hotplug reads its scripts from there; the router needs none.
    mkdir -p "$root/etc/hotplug.d"
    openwrt_package_install "build-$VM_TARGET" "$root" "$VM/pkg-install" || exit 1
    install -m 0755 router/guest/udevtrigger "$root/sbin/udevtrigger"
    install -m 0755 router/guest/vm.init "$root/etc/init.d/vm"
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

# The flash of an OpenWrt router, for the emulated one. Debian's arm64 and
# armmp-lpae kernels have MTD, UBI (with its block device), UBIFS, JFFS2,
# squashfs and overlayfs (as modules; MTD and the zlib compressor UBIFS needs
# built in on arm64, MTD built in on armmp-lpae, the compressor a module) but no MTD
# emulator: block2mtd is built out of tree from
# Debian's linux-source-6.1 and the kernel's own headers, patched so that a
# write or an erase has reached the disk when it returns, as on raw flash,
# and so that its write unit can be a NAND page. Built once, kept in
# $VM/flash-modules. The modules land in $1; the init loads them only
# when the router boots from flash.
VM_FLASH_MODULES=(drivers/mtd/mtd drivers/mtd/mtd_blkdevs drivers/mtd/mtdblock drivers/mtd/ubi/ubi
    fs/ubifs/ubifs fs/jffs2/jffs2 fs/squashfs/squashfs fs/overlayfs/overlay crypto/zstd crypto/deflate)
vm_flash_modules() {
    local dest=$1 kernel=${VM_KERNEL_PKG%:*}
    local patch=router/host/patches/block2mtd-write-through.patch
    local cache=$VM/flash-modules
    mkdir -p "$dest"
    # A kernel built from source has block2mtd patched among its modules,
    # and mq-deadline for mtdblock (router/host/kernel-mips.config).
    if [ "$VM_FLAVOUR" = - ]; then
        vm_copy_modules "$dest" drivers/mtd/devices/block2mtd block/mq-deadline "${VM_FLASH_MODULES[@]}"
        return 0
    fi
    if [ "$(cat "$cache/.watchd-stamp" 2>/dev/null)" != "$kernel $(sha256sum <"$patch" | cut -c1-16)" ]; then
        need_packages linux-source-6.1 linux-kbuild-6.1 "gcc-${VM_GNU//_/-}" patch
    fi
    build_once "$cache" "$kernel $(sha256sum <"$patch" | cut -c1-16)" "$VM/flash-modules.log" \
        "building block2mtd for the router's flash" vm_flash_modules_make "$kernel" "$PWD/$patch" "$cache"
    cp "$cache/block2mtd.ko" "$dest/"
    vm_copy_modules "$dest" "${VM_FLASH_MODULES[@]}"
}

# block2mtd for kernel package $1 with patch $2, stripped into the folder $3.
vm_flash_modules_make() {
    local work
    # Kbuild takes no blanks in its paths: the build runs below /tmp.
    work=$(mktemp -d)
    vm_build_block2mtd "$1" "$2" "$work"
    rm -rf "${3:?}"
    mkdir -p "$3"
    "$VM_GNU-strip" --strip-debug -o "$3/block2mtd.ko" "$work/mod/block2mtd.ko"
    rm -rf "$work"
}

# block2mtd for the kernel package KERNEL (linux-image-<version>-<flavour>),
# built in WORK (removed by the caller): 1 on any failure.
vm_build_block2mtd() {
    local kernel=$1 patch=$2 work=$3
    local headers=${kernel/linux-image-/linux-headers-}
    chmod 755 "$work"
    (cd "$work" && apt_locked apt-get download -qq "$headers:$VM_DEB" "${headers%-"$VM_FLAVOUR"}-common" >/dev/null 2>&1) ||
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
    make -s -C "$work/headers/usr/src/$headers" M="$work/mod" ARCH="$VM_KARCH" \
        CROSS_COMPILE="$VM_GNU-" CC="$VM_GNU-gcc" modules >"$work/build.log" 2>&1 ||
        { cat "$work/build.log" >&2; return 1; }
}


# The runtime test of the OpenWrt packages feed's CI for watchd's package, run
# here as that CI runs it: a root file system of the CPU family (static
# BusyBox, the release's package manager, static too), a local feed with the
# libc, cJSON and watchd packages, libc installed as the image has it; then
# the package installed by opkg (24.10, .ipk) or apk (25.12, .apk), its own
# test.sh run with sh and the package's name and version, the package
# removed. Foreign families run under qemu-user, registered in the
# binfmt_misc of a user namespace of their own (Linux 6.7 on gives each one
# its own instance), never in this machine's. Sourced from bash after
# scripts/deps.sh and router/openwrt/targets.sh (router/openwrt/toolchain.sh
# too, for the families built here), from the top of the checkout.
#   openwrt_runtime_test ARCH RELEASE WATCHD_PKG CJSON_PKG LIBC_PKG
#       ARCH a row of router/openwrt/targets.sh whose qemu column is not "-";
#       RELEASE 24.10.x (opkg) or 25.12.x (apk); the packages as the
#       release's SDK made them (a libgcc1 package beside LIBC_PKG goes into
#       the feed too: libc depends on it). Prints the steps and one summary
#       line with the times; status 1 when a step failed, 3 (one line) when
#       binfmt_misc cannot be mounted in a user namespace here.
# The root, the feed and the BusyBox, opkg and apk builds land in
# build-targets/runtime/ARCH/ (the builds kept with build_once; not in
# build-targets/ARCH/, which the toolchain makes anew when it changes),
# qemu-user's static programs and opkg's index script beside them
# (build-targets/runtime/qemu, opkg-tools).

RT_DIR=$PWD/build-targets/runtime
RT_THIRD_PARTY=${WATCHD_THIRD_PARTY:-$PWD/../shared/third-party}
RT_OPKG=opkg-lede-38eccbb
RT_LIBUBOX=libubox-1aa36ee
RT_APK=apk-tools-3.0.5
# apk on its Mbed TLS backend, as OpenWrt's default apk (apk-mbedtls) is:
# Debian's Mbed TLS 2.28 (OpenWrt has 3.6) with apk-mbedtls2.patch. Its
# libraries build in a tenth of the time OpenSSL's libcrypto takes.
RT_APK_MBEDTLS2_PATCH=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/apk-mbedtls2.patch
# BusyBox as the router's (router/host/build.sh): Debian's static
# configuration, with flock, without the system log daemons.
RT_BUSYBOX_CONFIG=(FLOCK=y LOGREAD=n SYSLOGD=n KLOGD=n FEATURE_VI_REGEX_SEARCH=n EXTRA_COMPAT=n)

rt_log() { echo "watchd: runtime $rt_arch $rt_release: $*" >&2; }

# ---- qemu-user. Debian's static programs, unpacked from their package and
# never installed: the package's install would register them in this
# machine's binfmt_misc.
rt_qemu() {
    local version
    version=$(apt-cache show --no-all-versions qemu-user-static 2>/dev/null | sed -n 's/^Version: //p')
    [ -n "$version" ] || { echo "watchd: apt knows no qemu-user-static" >&2; return 1; }
    build_once "$RT_DIR/qemu" "$version" "$RT_DIR/qemu.log" "unpacking qemu-user-static $version" \
        rt_qemu_make "$RT_DIR/qemu"
}

rt_qemu_make() {
    local out=$1 dl
    rm -rf "$out/usr"
    dl=$(mktemp -d)
    # apt's download user must be able to write there.
    chmod 755 "$dl"
    (cd "$dl" && apt_locked apt-get download qemu-user-static)
    dpkg-deb -x "$dl"/qemu-user-static_*.deb "$out"
    rm -rf "$dl"
}

# ---- The family's static tools, built with the stand-in toolchain of
# router/openwrt/toolchain.sh. Without it, AArch64 takes the emulated
# router's builds (scripts/vm --packages makes them).

# Sets rt_busybox and rt_manager for family $1 and manager $2.
rt_tools() {
    local arch=$1 manager=$2
    if ! declare -F target_toolchain >/dev/null; then
        if [ "$arch" != aarch64_generic ]; then
            echo "watchd: runtime: $arch needs router/openwrt/toolchain.sh (target_toolchain) to build its BusyBox, opkg and apk" >&2
            return 1
        fi
        rt_busybox=$PWD/build-vm/busybox-router/src/busybox
        rt_manager=$PWD/build-vm/packages/opkg/opkg
        [ "$manager" = opkg ] || rt_manager=$PWD/build-vm/apk/apk
        [ -x "$rt_busybox" ] && [ -x "$rt_manager" ] || {
            echo "watchd: runtime: no router BusyBox or $manager in build-vm/: run scripts/vm --packages once" >&2
            return 1
        }
        return 0
    fi
    target_toolchain "$arch"
    rt_kernel_headers "$RT_DIR/$arch/kernel-include"
    rt_busybox_build "$arch"
    rt_busybox=$RT_DIR/$arch/busybox/busybox
    if [ "$manager" = opkg ]; then
        rt_opkg_build "$arch"
        rt_manager=$RT_DIR/$arch/opkg/opkg
    else
        rt_apk_build "$arch"
        rt_manager=$RT_DIR/$arch/apk/apk
    fi
}

# The kernel's headers for the family (t_cross's), in the folder $1 unless
# the toolchain has them.
rt_kernel_headers() {
    local dir=$1 from=/usr/$t_cross/include item
    rt_kinc=
    [ ! -d "$tc_dir/sysroot/include/linux" ] || return 0
    if [ "$t_qemu" = native ]; then
        from=/usr/include
    else
        need_packages "linux-libc-dev-$(rt_debian_arch)-cross"
    fi
    mkdir -p "$dir"
    for item in linux asm-generic mtd; do ln -sfn "$from/$item" "$dir/$item"; done
    if [ -d "$from/asm" ]; then
        ln -sfn "$from/asm" "$dir/asm"
    else
        ln -sfn "$from/$t_cross/asm" "$dir/asm"
    fi
    rt_kinc="-isystem $dir"
}

# Debian's architecture of the family's cross compiler.
rt_debian_arch() {
    case "$t_cross" in
        aarch64-*) echo arm64 ;;
        arm-*hf) echo armhf ;;
        i686-*) echo i386 ;;
        mips-*) echo mips ;;
        mipsel-*) echo mipsel ;;
        powerpc-*) echo powerpc ;;
        riscv64-*) echo riscv64 ;;
        x86_64-*) echo amd64 ;;
    esac
}

# Meson's CPU family and byte order of the family.
rt_cpu_family() {
    case "$t_cross" in
        aarch64-*) echo "aarch64 little" ;;
        arm-*) echo "arm little" ;;
        i686-*) echo "x86 little" ;;
        mips-*) echo "mips big" ;;
        mipsel-*) echo "mips little" ;;
        powerpc-*) echo "ppc big" ;;
        riscv64-*) echo "riscv64 little" ;;
        x86_64-*) echo "x86_64 little" ;;
    esac
}

# The key of a piece of family $1: its sources, the toolchain's compiler and
# what it was built from, the family's flags.
rt_key() {
    { printf '%s\n' "$@" "$t_cflags"; cat "$tc_dir/bin/cc" "$tc_dir/.watchd-stamp" 2>/dev/null; } | sha256sum | cut -c1-32
}

rt_busybox_build() {
    local arch=$1 src=$RT_DIR/src/busybox
    [ -f "$src/Makefile" ] || fetch_source busybox "$src"
    build_once "$RT_DIR/$arch/busybox" "$(rt_key "$arch" "$(head -1 "$src/debian/changelog")" \
        "${RT_BUSYBOX_CONFIG[*]}")" "$RT_DIR/$arch/busybox.log" "building BusyBox for $arch" \
        rt_busybox_make "$RT_DIR/$arch/busybox" "$src"
}

# BusyBox from the source $2, built out of its tree in $1.
rt_busybox_make() {
    local obj=$1 src=$2
    rm -rf "$obj"
    mkdir -p "$obj"
    cp "$src/debian/config/pkg/static" "$obj/.config"
    kconfig_set "$obj/.config" "${RT_BUSYBOX_CONFIG[@]}"
    { yes '' || true; } | make -s -C "$src" O="$obj" oldconfig >/dev/null
    nice -n 10 make -s -C "$obj" -j 2 CROSS_COMPILE="$tc_dir/bin/" CC="$tc_dir/bin/cc" \
        EXTRA_CFLAGS="$rt_kinc" EXTRA_LDFLAGS="-static -Wl,-z,max-page-size=4096" busybox
    grep -q '^CONFIG_FLOCK=y' "$obj/.config"
}

# A CMake toolchain file for the family into $1, finding libraries in $2.
rt_cmake_toolchain() {
    local family
    read -r family _ <<<"$(rt_cpu_family)"
    cat >"$1" <<CMAKE
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $family)
set(CMAKE_C_COMPILER $tc_dir/bin/cc)
set(CMAKE_AR $tc_dir/bin/ar)
set(CMAKE_RANLIB $tc_dir/bin/ranlib)
set(CMAKE_STRIP $tc_dir/bin/strip)
set(CMAKE_C_FLAGS_INIT "$rt_kinc")
set(CMAKE_FIND_ROOT_PATH $2)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
CMAKE
}

rt_opkg_build() {
    local arch=$1
    build_once "$RT_DIR/$arch/opkg" "$(rt_key "$arch" "$(cat "$RT_THIRD_PARTY/$RT_OPKG.tar.gz" \
        "$RT_THIRD_PARTY/$RT_LIBUBOX.tar.gz" | sha256sum)")" "$RT_DIR/$arch/opkg.log" \
        "building opkg ($RT_OPKG) for $arch" rt_opkg_make "$RT_DIR/$arch/opkg" "$arch"
}

# opkg into the folder $1 as package/system/opkg builds it (its
# CMAKE_OPTIONS), static, against the parts of libubox it calls (blob, md5,
# utils), compiled here: libubox's own build demands json-c.
rt_opkg_make() {
    local out=$1 arch=$2 f
    rm -rf "$out"
    mkdir -p "$out/stage/lib" "$out/stage/include/libubox"
    tar -xzf "$RT_THIRD_PARTY/$RT_LIBUBOX.tar.gz" -C "$out"
    tar -xzf "$RT_THIRD_PARTY/$RT_OPKG.tar.gz" -C "$out"
    cp "$out/$RT_LIBUBOX"/*.h "$out/stage/include/libubox/"
    for f in blob md5 utils; do
        "$tc_dir/bin/cc" $rt_kinc -Os -std=gnu99 -c "$out/$RT_LIBUBOX/$f.c" -o "$out/$f.o"
    done
    "$tc_dir/bin/ar" rcs "$out/stage/lib/libubox.a" "$out"/*.o
    rt_cmake_toolchain "$out/toolchain.cmake" "$out/stage"
    CPATH="$out/stage/include" cmake -S "$out/$RT_OPKG" -B "$out/obj" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$out/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_EXE_LINKER_FLAGS="-static -s -Wl,-z,max-page-size=4096" \
        -DSTATIC_UBOX=ON -DBUILD_TESTS=OFF -DHOST_CPU="$arch" \
        -DPATH_SPEC=/usr/sbin:/usr/bin:/sbin:/bin -DVERSION="${RT_OPKG#opkg-lede-}"
    CPATH="$out/stage/include" nice -n 10 cmake --build "$out/obj" -j 2 --target opkg-cl
    cp "$out/obj/src/opkg-cl" "$out/opkg"
    rm -rf "${out:?}/$RT_OPKG" "${out:?}/$RT_LIBUBOX" "$out/obj"
}

rt_apk_build() {
    local arch=$1 dir=$RT_DIR/$arch/apk src=$RT_DIR/src
    need_packages meson ninja-build pkgconf patch
    [ -f "$src/zlib/zlib.h" ] || fetch_source zlib "$src/zlib"
    [ -f "$src/mbedtls/library/Makefile" ] || fetch_source mbedtls "$src/mbedtls"
    build_once "$dir/zlib" "$(rt_key "$arch" "$(head -1 "$src/zlib/debian/changelog")")" "$dir/zlib.log" \
        "building Debian's zlib for $arch's apk" rt_apk_zlib "$dir" "$src/zlib"
    build_once "$dir/mbedtls" "$(rt_key "$arch" "$(head -1 "$src/mbedtls/debian/changelog")")" \
        "$dir/mbedtls.log" "building Debian's Mbed TLS (static) for $arch's apk" \
        rt_apk_mbedtls "$dir" "$src/mbedtls"
    build_once "$dir/tool" "$(rt_key "$arch" "$(cat "$RT_THIRD_PARTY/$RT_APK.tar.gz" \
        "$RT_THIRD_PARTY/openwrt-buildsys-v25.12.5.tar.gz" "$RT_APK_MBEDTLS2_PATCH" | sha256sum)" \
        "$(cat "$dir/zlib/.watchd-stamp" "$dir/mbedtls/.watchd-stamp")")" \
        "$dir/apk.log" "building apk ($RT_APK) for $arch" rt_apk_make "$dir"
    cp "$dir/tool/apk" "$dir/apk"
}

# zlib from the source $2, static, into $1/stage.
rt_apk_zlib() {
    rm -rf "$1/zlib-obj"
    cp -a "$2" "$1/zlib-obj"
    (cd "$1/zlib-obj" && CC="$tc_dir/bin/cc" AR="$tc_dir/bin/ar" CFLAGS=-Os \
        ./configure --static --prefix="$1/stage" && nice -n 10 make -j 2 libz.a && make install)
    rm -rf "$1/zlib-obj"
}

# Mbed TLS's libraries from the source $2, static, into $1/stage, with
# pkg-config files named as Mbed TLS 3 installs them (2.28 has none).
rt_apk_mbedtls() {
    local out=$1 obj=$1/mbedtls-obj name libs
    rm -rf "$obj"
    cp -a "$2" "$obj"
    nice -n 10 make -s -C "$obj/library" -j 2 CC="$tc_dir/bin/cc" AR="$tc_dir/bin/ar" \
        CFLAGS="-Os $rt_kinc" libmbedcrypto.a libmbedx509.a libmbedtls.a
    mkdir -p "$out/stage/lib/pkgconfig" "$out/stage/include"
    cp "$obj"/library/libmbed*.a "$out/stage/lib/"
    rm -rf "$out/stage/include/mbedtls" "$out/stage/include/psa"
    cp -r "$obj/include/mbedtls" "$obj/include/psa" "$out/stage/include/"
    for name in mbedcrypto mbedx509 mbedtls; do
        case "$name" in
            mbedcrypto) libs=-lmbedcrypto ;;
            mbedx509) libs='-lmbedx509 -lmbedcrypto' ;;
            mbedtls) libs='-lmbedtls -lmbedx509 -lmbedcrypto' ;;
        esac
        printf '%s\n' "prefix=$out/stage" "Name: $name" "Description: Mbed TLS" \
            "Version: $(sed -n 's/^#define MBEDTLS_VERSION_STRING *"\(.*\)"/\1/p' "$obj/include/mbedtls/version.h")" \
            'Cflags: -I${prefix}/include' "Libs: -L\${prefix}/lib $libs" >"$out/stage/lib/pkgconfig/$name.pc"
    done
    rm -rf "$obj"
}

# apk as 25.12's package/system/apk builds its default variant, apk-mbedtls,
# for a router (its MESON_ARGS, its patches), against $1/stage, into
# $1/tool/apk.
rt_apk_make() {
    local out=$1 buildsys=openwrt-buildsys-v25.12.5 fix family endian flag cflags=""
    read -r family endian <<<"$(rt_cpu_family)"
    rm -rf "$out/tool"
    mkdir -p "$out/tool"
    tar -xzf "$RT_THIRD_PARTY/$RT_APK.tar.gz" -C "$out/tool"
    tar -xzf "$RT_THIRD_PARTY/$buildsys.tar.gz" -C "$out/tool" --strip-components=4 \
        "openwrt-${buildsys#openwrt-buildsys-}/package/system/apk/patches"
    for fix in "$out"/tool/patches/*.patch "$RT_APK_MBEDTLS2_PATCH"; do
        patch -s -d "$out/tool/$RT_APK" -p1 <"$fix"
    done
    for flag in $rt_kinc; do cflags+=", '$flag'"; done
    cat >"$out/tool/cross.ini" <<CROSS
[binaries]
c = ['$tc_dir/bin/cc'$cflags]
ar = '$tc_dir/bin/ar'
strip = '$tc_dir/bin/strip'
pkgconfig = 'pkg-config'
[properties]
pkg_config_libdir = '$out/stage/lib/pkgconfig'
[host_machine]
system = 'linux'
cpu_family = '$family'
cpu = '$family'
endian = '$endian'
CROSS
    VERSION=${RT_APK#apk-tools-} meson setup "$out/tool/obj" "$out/tool/$RT_APK" --cross-file "$out/tool/cross.ini" \
        --buildtype=minsize -Ddocs=disabled -Dhelp=disabled -Dlua=disabled -Ddefault_library=static \
        -Durl_backend=wget -Dzstd=disabled -Dpython=disabled -Dtests=disabled -Dcrypto_backend=mbedtls \
        -Dminimal=true -Dc_link_args="-static -Wl,-z,max-page-size=4096"
    nice -n 10 ninja -C "$out/tool/obj" -j 2 src/apk
    "$tc_dir/bin/strip" -o "$out/tool/apk" "$out/tool/obj/src/apk"
    rm -rf "${out:?}/tool/$RT_APK" "$out/tool/obj" "$out/tool/patches"
}

# ---- The packages and the feed.

# OpenWrt 24.10's index script and mkhash (built for this machine), as
# router/openwrt/packages.sh takes them, and opkg's configuration.
rt_opkg_tools() {
    build_once "$RT_DIR/opkg-tools" "$(sha256sum "$RT_THIRD_PARTY/openwrt-buildsys-v24.10.5.tar.gz" | cut -c1-32)" \
        "$RT_DIR/opkg-tools.log" "laying out OpenWrt 24.10's index script" rt_opkg_tools_make "$RT_DIR/opkg-tools"
}

rt_opkg_tools_make() {
    local tools=$1 top=openwrt-v24.10.5
    rm -rf "$tools"
    mkdir -p "$tools"
    tar -xzf "$RT_THIRD_PARTY/openwrt-buildsys-v24.10.5.tar.gz" -C "$tools" --strip-components=1 \
        "$top/scripts/ipkg-make-index.sh" "$top/scripts/mkhash.c" "$top/package/system/opkg/files"
    gcc -O2 -o "$tools/mkhash" "$tools/scripts/mkhash.c"
}

# The control field $2 of the package $1 (.ipk: its control file; .apk: its
# info as apk adbdump shows it).
rt_field() {
    case "$1" in
        *.ipk) tar -xzOf "$1" ./control.tar.gz | tar -xzOf - ./control | sed -n "s/^$2: //p" ;;
        *.apk) "$rt_host_apk" adbdump "$1" | sed -n "/^info:/,/^[a-z]/s/^  $(echo "$2" | tr 'A-Z' 'a-z'): //p" ;;
    esac
}

# The files and links the package $1 installs, one absolute path a line.
rt_package_files() {
    local tmp
    tmp=$(mktemp -d)
    case "$1" in
        *.ipk) tar -xzOf "$1" ./data.tar.gz | tar -xzf - -C "$tmp" ;;
        *.apk) "$rt_host_apk" extract --allow-untrusted --destination "$tmp" "$1" >/dev/null ;;
    esac
    (cd "$tmp" && find . \( -type f -o -type l \) -printf '/%P\n' | sort)
    rm -rf "$tmp"
}

# ---- The root and its run.

# The root at $1 for manager $2: BusyBox, the manager and its configuration,
# the feed in /ci with the packages $4... (the watchd package first) and
# the package's test.sh in /ci/watchd/, as the feed's CI copies the
# package's folder; the manager's family is $3 (the packages' arch).
rt_root() {
    local root=$1 manager=$2 pkg_arch=$3 pkg
    shift 3
    rm -rf "$root"
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,etc,proc,dev,tmp,root,overlay,ci/watchd}
    ln -s tmp "$root/var"
    install -m 0755 "$rt_busybox" "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    printf 'root:x:0:0:root:/root:/bin/ash\n' >"$root/etc/passwd"
    printf 'root:x:0:\n' >"$root/etc/group"
    : >"$root/dev/null"
    for pkg in "$@"; do cp "$pkg" "$root/ci/"; done
    install -m 0644 packaging/openwrt/watchd/test.sh "$root/ci/watchd/test.sh"
    if [ "$manager" = opkg ]; then
        install -D -m 0755 "$rt_manager" "$root/bin/opkg"
        mkdir -p "$root/etc/opkg" "$root/usr/lib/opkg"
        grep -v check_signature "$RT_DIR/opkg-tools/package/system/opkg/files/opkg.conf" >"$root/etc/opkg.conf"
        printf 'arch all 1\narch noarch 1\narch %s 10\n' "$pkg_arch" >"$root/etc/opkg/arch.conf"
        echo "src/gz packages_ci file:///ci" >"$root/etc/opkg/distfeeds.conf"
        (cd "$root/ci" && MKHASH=$RT_DIR/opkg-tools/mkhash bash "$RT_DIR/opkg-tools/scripts/ipkg-make-index.sh" . \
            2>/dev/null >Packages && gzip -9nc Packages >Packages.gz)
    else
        install -D -m 0755 "$rt_manager" "$root/usr/bin/apk"
        mkdir -p "$root/etc/apk/repositories.d" "$root/etc/apk/keys" "$root/lib/apk/db"
        echo "/ci/packages.adb" >"$root/etc/apk/repositories.d/distfeeds.list"
        # As the image build writes it: the architecture apk installs.
        echo "$pkg_arch" >"$root/etc/apk/arch"
        (cd "$root/ci" && "$rt_host_apk" mkndx --allow-untrusted --output packages.adb ./*.apk) >/dev/null
    fi
}

# The steps inside the root, for BusyBox's sh: libc as the image has it,
# then what the feed's CI does with the package file $2 of manager $1, name
# $3 and version $4; the removal checked against /ci/watchd.files. Prints
# "runtime: STEP ..." lines and the seconds each took.
rt_steps() {
    cat <<STEPS
#!/bin/sh
manager=$1 pkg=/ci/$(basename "$2") name=$3 version=$4
STEPS
    cat <<'STEPS'
failed=0
step() { echo "runtime: $*"; }
now() { date +%s; }
mkdir -p /var/lock /var/log
if [ "$manager" = opkg ]; then
	# The feed's index leaves libc out (ipkg-make-index.sh skips it): the
	# image has it. From its file, as the image build installs it.
	opkg update >/dev/null && opkg install /ci/libc_*.ipk >/dev/null ||
		{ step "FAILED: opkg cannot install libc"; exit 1; }
else
	apk add --initdb --allow-untrusted --no-cache libc >/dev/null ||
		{ step "FAILED: apk cannot install libc"; exit 1; }
fi
t0=$(now)
if [ "$manager" = opkg ]; then
	opkg install "$pkg"
else
	apk add --allow-untrusted --no-cache "$pkg"
fi || { step "FAILED: $manager cannot install $pkg"; exit 1; }
t1=$(now)
sh /ci/watchd/test.sh "$name" "$version" || failed=1
# What test.sh made it removes: its scratch layout, the run files and the
# folder of them it made.
for f in /tmp/watchd-test.* /tmp/.uci; do
	[ ! -e "$f" ] || { step "FAILED: test.sh left $f"; failed=1; }
done
# Where the installed watchd stops when the test failed under qemu-user:
# once more with qemu's log of its system calls and of the guest's address
# space, the last lines shown. The log is qemu's, so it works whatever
# went wrong in watchd.
if [ "$failed" = 1 ] && [ -n "$QEMU_DIAG" ] && [ -x /usr/lib/watchd/bin/watchd ]; then
	step "the installed watchd once more under qemu's strace (the last 40 lines):"
	(cd /usr/lib/watchd/bin && QEMU_STRACE=1 QEMU_LOG=page timeout 30 ./watchd </dev/null >/tmp/qemu-diag.log 2>&1)
	status=$?
	grep -e '^guest_base' -e 'mmap_min_addr' /tmp/qemu-diag.log
	grep -v -e '^[0-9a-f]\{8,16\}-[0-9a-f]\{8,16\} ' -e '^start ' -e '^page layout' /tmp/qemu-diag.log | tail -n 40
	step "its status: $status"
	rm -rf /tmp/.uci /tmp/qemu-diag.log
	# Whether musl's loader runs by itself, and the files as installed.
	for f in /lib/ld-musl-*.so.1; do
		step "$f says: $("$f" 2>&1 | head -n 1)"
	done
	md5sum /lib/libc.so /usr/lib/libcjson.so.1.* /usr/lib/watchd/bin/watchd
fi
t2=$(now)
if [ "$manager" = opkg ]; then
	opkg remove "$name" --force-removal-of-dependent-packages --force-remove --autoremove
	installed=$(opkg list-installed "$name")
else
	apk del -r --no-cache "$name"
	installed=$(apk info -e "$name" 2>/dev/null)
fi
t3=$(now)
[ -z "$installed" ] || { step "FAILED: $manager still lists $name after its removal: $installed"; failed=1; }
left=""
while read -r f; do
	[ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done </ci/watchd.files
[ -z "$left" ] || { step "FAILED: left after the removal:$left"; failed=1; }
step "times: install $((t1 - t0)) s, test.sh $((t2 - t1)) s, remove $((t3 - t2)) s"
exit $failed
STEPS
}

# The magic and mask (MAGIC:MASK, escaped as binfmt_misc reads them) of the
# programs qemu-user's $1 runs: from the package's binfmt.d file; Debian
# leaves out qemu-i386's on amd64, where the kernel runs them itself, so its
# line (qemu's scripts/qemu-binfmt-conf.sh) is here.
rt_binfmt_match() {
    local conf=$RT_DIR/qemu/usr/lib/binfmt.d/$1.conf magic mask
    if [ "$1" = qemu-i386 ] && [ ! -f "$conf" ]; then
        echo '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
        return 0
    fi
    [ -f "$conf" ] || { echo "watchd: runtime: qemu-user-static has no $conf" >&2; return 1; }
    IFS=: read -r _ _ _ _ magic mask _ <"$conf"
    echo "$magic:$mask"
}

# Runs inside the user, mount and PID namespaces (bash, as root of the user
# namespace): registers qemu-user for the family in the namespace's own
# binfmt_misc (P: the program keeps its argv[0], which BusyBox's applets
# need; F: the emulator is opened now, from this machine's file system),
# mounts what the root needs and runs /ci/run.sh in it.
#   rt_inside ROOT QEMU_PROGRAM MAGIC:MASK QEMU_CPU
rt_inside() {
    local root=$1 qemu=$2 match=$3 cpu=$4 d
    if [ -n "$qemu" ]; then
        if ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
            echo "watchd: runtime: binfmt_misc cannot be mounted in a user namespace here (Linux 6.7 on lets it): no qemu-user for foreign families"
            exit 3
        fi
        printf ':%s:M::%s:%s:PF' "${qemu##*/}" "$match" "$qemu" >/proc/sys/fs/binfmt_misc/register ||
            { echo "watchd: runtime: binfmt_misc refused ${qemu##*/}"; exit 1; }
    fi
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    for d in null zero random urandom; do
        : >"$root/dev/$d"
        mount --bind "/dev/$d" "$root/dev/$d"
    done
    chroot "$root" /bin/busybox --install -s
    # Not exec'd: this shell stays the namespace's first process and reaps
    # what the test orphans; when it ends, the kernel ends the rest.
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root ${cpu:+QEMU_CPU=$cpu} ${qemu:+QEMU_DIAG=1} \
        /bin/sh /ci/run.sh
}

# The names of the interpreters registered in this machine's binfmt_misc.
rt_host_binfmt() {
    local entry names=""
    for entry in /proc/sys/fs/binfmt_misc/*; do
        case "${entry##*/}" in register | status | "*") ;; *) names+=" ${entry##*/}" ;; esac
    done
    echo "${names# }"
}

openwrt_runtime_test() {
    rt_arch=$1 rt_release=$2
    local watchd_pkg=$3 cjson_pkg=$4 libc_pkg=$5 manager start status qemu="" match="" cpu=""
    local out=$RT_DIR/$1/$2 pkgs name version pkg_arch libgcc before after how=natively
    start=$SECONDS
    target_row "$rt_arch" || { echo "watchd: runtime: no CPU family $rt_arch" >&2; return 1; }
    [ "$t_qemu" != - ] || { echo "watchd: runtime: the feed's CI runs no runtime test on $rt_arch" >&2; return 1; }
    case "$rt_release" in
        24.*) manager=opkg ;;
        *) manager=apk ;;
    esac
    rt_host_apk=$(openwrt_host_apk "$PWD/build-openwrt-sdk/host-apk")
    [ "$manager" = apk ] || rt_opkg_tools
    rt_tools "$rt_arch" "$manager"
    # i386 runs natively where this machine's kernel runs 32-bit x86
    # programs, as in the feed's CI (docker on an x86_64 host); qemu-i386
    # only where it cannot (a kernel without IA32 emulation).
    if [ "${t_qemu%%:*}" = qemu-i386 ] && "$rt_busybox" true 2>/dev/null; then
        t_qemu=native
    fi
    if [ "$t_qemu" != native ]; then
        rt_qemu
        qemu=$RT_DIR/qemu/usr/bin/${t_qemu%%:*}-static
        match=$(rt_binfmt_match "${t_qemu%%:*}")
        [ "${t_qemu#*:}" = "$t_qemu" ] || cpu=${t_qemu#*:}
        how="under ${t_qemu%%:*}${cpu:+ -cpu $cpu}"
    fi
    # As the CI reads them: the name, the version without the release.
    name=$(rt_field "$watchd_pkg" Package)
    [ "$manager" = opkg ] || name=$(rt_field "$watchd_pkg" name)
    version=$(rt_field "$watchd_pkg" Version)
    [ "$manager" = opkg ] || version=$(rt_field "$watchd_pkg" version)
    version=${version%-[!-]*}
    pkg_arch=$(rt_field "$watchd_pkg" Architecture)
    [ "$manager" = opkg ] || pkg_arch=$(rt_field "$watchd_pkg" arch)
    pkgs=("$watchd_pkg" "$cjson_pkg" "$libc_pkg")
    libgcc=$(find "$(dirname "$libc_pkg")" -maxdepth 1 -name "libgcc1[_-]*.${watchd_pkg##*.}" | head -n 1)
    [ -z "$libgcc" ] || pkgs+=("$libgcc")
    rt_log "$manager installs $(basename "$watchd_pkg") ($name $version, $pkg_arch) $how"
    rt_root "$out/root" "$manager" "$pkg_arch" "${pkgs[@]}"
    rt_package_files "$watchd_pkg" >"$out/root/ci/watchd.files"
    rt_steps "$manager" "$watchd_pkg" "$name" "$version" >"$out/root/ci/run.sh"
    before=$(rt_host_binfmt)
    status=0
    unshare --user --map-root-user --mount --pid --fork --kill-child \
        bash -c "$(declare -f rt_inside); rt_inside \"\$@\"" rt_inside "$out/root" "$qemu" "$match" "$cpu" ||
        status=$?
    after=$(rt_host_binfmt)
    if [ "$before" != "$after" ]; then
        rt_log "FAILED: this machine's binfmt_misc changed: '$before' before, '$after' after"
        [ "$status" != 0 ] || status=1
    fi
    [ "$status" != 3 ] || return 3
    if [ "$status" = 0 ]; then
        rt_log "passed in $((SECONDS - start)) s ($manager, $how)"
    else
        rt_log "FAILED (status $status) after $((SECONDS - start)) s ($manager, $how)"
    fi
    return "$status"
}

# watchd's OpenWrt package built by OpenWrt's own build system, as a feed
# package in an SDK laid out per release and CPU family from
# ../shared/third-party (or $WATCHD_THIRD_PARTY); the body of
# scripts/openwrt-sdk. Sourced from bash after router/openwrt/targets.sh and
# router/openwrt/toolchain.sh; the top of the checkout is $OPENWRT_TOP.
#   openwrt_sdk RELEASE ARCH
#       build-openwrt-sdk/RELEASE/ARCH/ laid out as target/sdk/Makefile lays
#       out an SDK, from the release's source tree: the .config its own
#       kconfig makes for the row's target (router/openwrt/targets.sh),
#       staging_dir/host with the host tools its prerequisite check and its
#       in-tree tools build, Debian's for the rest, the toolchain that stands
#       in for OpenWrt's (router/openwrt/toolchain.sh) under OpenWrt's names,
#       the feeds with cJSON's recipe and watchd's package. Then OpenWrt's
#       recipes, unchanged, build cJSON from Debian's source tarball and
#       watchd from this checkout's files.
#       The stand-ins are listed in README ("Running on OpenWrt").
#       Its builds run at nice 10, as the toolchains' do: CI runs them beside
#       its timed tests, which come first.

# cJSON as Debian 12 ships its source (apt-get source cjson).
OPENWRT_SDK_CJSON_VERSION=1.7.15

sdk_log() { echo "watchd: openwrt-sdk $sdk_release $sdk_arch: $*"; }

# Runs "$@" with its output in LOG; on failure shows its end and stops.
sdk_run() {
    local log=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "watchd: openwrt-sdk $sdk_release $sdk_arch: '$*' failed; the whole log is $log" >&2
        exit 1
    fi
}

# The kconfig symbols that choose the target/subtarget $1 (x86/64:
# CONFIG_TARGET_x86=y CONFIG_TARGET_x86_64=y).
sdk_target_config() {
    printf 'CONFIG_TARGET_%s=y\nCONFIG_TARGET_%s_%s=y\n' "${1%/*}" "${1%/*}" "${1#*/}"
}

# What the tree's rules make of a target's .config, read back with
# `make val.NAME`: the toolchain's and the target's staging folders, the
# toolchain's name, the board and the packages' architecture.
SDK_VALS=(TOOLCHAIN_DIR_NAME TARGET_DIR_NAME REAL_GNU_TARGET_NAME BOARD ARCH_PACKAGES GCCV)

# The release's tree with a .config per CPU family (configs/ARCH.config),
# each made by its own kconfig for the row's target, and what its rules make
# of it (configs/ARCH.vals, NAME=value lines). OpenWrt's prerequisite check
# (which also builds mkhash and xxd and links the host's commands into
# staging_dir/host/bin) runs with the first, then flock is built, the one
# in-tree host tool an SDK's package build calls. A piece of build_once.
sdk_source_tree() {
    local tree=$1 arch name value
    rm -rf "$tree"
    mkdir -p "$tree"
    tar -xzf "$sdk_third_party/openwrt-buildsys-v$sdk_release.tar.gz" -C "$tree" --strip-components=1
    # Only the recipes an SDK carries (the toolchain's libraries, the
    # kernel's): kconfig then scans those alone, in seconds, and the
    # prerequisites of the firmware's packages (u-boot's swig) are not asked.
    find "$tree/package" -mindepth 1 -maxdepth 1 ! -name Makefile ! -name libs ! -name kernel \
        -exec rm -rf {} +
    find "$tree/package/libs" -mindepth 1 -maxdepth 1 ! -name toolchain -exec rm -rf {} +
    find "$tree/package/kernel" -mindepth 1 -maxdepth 1 ! -name linux -exec rm -rf {} +
    mkdir -p "$tree/configs"
    for arch in $(target_archs); do
        target_row "$arch"
        sdk_target_config "$t_target" >"$tree/.config"
        nice -n 10 make -C "$tree" defconfig
        cp "$tree/.config" "$tree/configs/$arch.config"
        : >"$tree/configs/$arch.vals"
        for name in "${SDK_VALS[@]}"; do
            value=$(nice -n 10 make -s -C "$tree" "val.$name" | tail -n 1)
            echo "$name=$value" >>"$tree/configs/$arch.vals"
        done
        # The table and OpenWrt agree on the architecture and the float ABI.
        grep -qx "ARCH_PACKAGES=$arch" "$tree/configs/$arch.vals" ||
            { [ "$arch" = riscv64_riscv64 ] && grep -qx "ARCH_PACKAGES=riscv64_generic" "$tree/configs/$arch.vals"; } ||
            { echo "$t_target packs for $(grep ARCH_PACKAGES= "$tree/configs/$arch.vals"), not $arch"; exit 1; }
        if grep -qx 'CONFIG_SOFT_FLOAT=y' "$tree/.config"; then value=soft; else value=hard; fi
        [ "$value" = "$t_float" ] || { echo "$t_target is $value-float in OpenWrt, $t_float in the table"; exit 1; }
    done
    nice -n 10 make -C "$tree" tools/flock/compile
}

# NAME's value in the tree's vals of the architecture being built.
sdk_val() {
    sed -n "s/^$1=//p" "$sdk_tree/configs/$sdk_arch.vals"
}

# Debian's tools where OpenWrt's tools/ would build them from downloaded
# tarballs, linked into staging_dir/host/bin under the names its rules call.
sdk_host_tools() {
    local host=$1 tool
    for tool in cmake ninja fakeroot patchelf libdeflate-gzip sed zstd xz unxz xzcat tar cpio m4 quilt \
        gzip lzma openssl; do
        [ -e "$host/bin/$tool" ] || ln -sfn "$(command -v "$tool")" "$host/bin/$tool"
    done
    # tools/pkgconf installs pkgconf as pkg-config.real behind OpenWrt's
    # wrapper (its files/pkg-config, an in-tree file).
    ln -sfn "$(command -v pkgconf)" "$host/bin/pkg-config.real"
    install -m 0755 "$sdk_tree/tools/pkgconf/files/pkg-config" "$host/bin/pkg-config"
    # tools/sstrip downloads ELFkickers' sstrip, which Debian lacks: the
    # toolchain's strip --strip-all stands in (it keeps the section headers).
    cat >"$host/bin/sstrip" <<SSTRIP
#!/bin/sh
# Stand-in for ELFkickers' sstrip: strip --strip-all with the toolchain's binutils.
[ "\$1" = -z ] && shift
exec $tc_dir/bin/strip --strip-all "\$@"
SSTRIP
    chmod 0755 "$host/bin/sstrip"
    [ -z "$sdk_host_apk" ] || ln -sfn "$sdk_host_apk" "$host/bin/apk"
}

# The toolchain OpenWrt's toolchain/ would build (gcc, binutils, musl, the
# kernel headers), laid out as OpenWrt's in the folder $1: the stand-in of
# router/openwrt/toolchain.sh ($tc_dir) under the names OpenWrt's rules call,
# its musl and libgcc_s where the libc and libgcc packages take them.
sdk_toolchain() {
    local tc=$1 gccv=$2 gnu tool name
    gnu=$(sdk_val REAL_GNU_TARGET_NAME)
    rm -rf "$tc"
    mkdir -p "$tc/bin" "$tc/usr/include" "$tc/usr/lib"
    cp -a "$tc_dir/sysroot/include" "$tc_dir/sysroot/lib" "$tc/"
    cp "$OPENWRT_TOP/cmake/musl-compat.h" "$tc/include/glibc-prereq-compat.h"
    # OpenWrt's gcc knows -fhonour-copts (its own patch); Debian's does not.
    # OpenWrt's rules name the toolchain's include folder with -I: named as a
    # system folder too, GCC drops the -I and musl's headers stay system
    # headers (cJSON builds with -pedantic -Werror). The C++ headers are
    # Debian's, made for glibc: they test its version.
    for name in gcc g++; do
        local cc=cc extra="-isystem $tc/include"
        [ "$name" = g++ ] && cc=c++ extra="$extra -include $tc/include/glibc-prereq-compat.h"
        cat >"$tc/bin/$gnu-$name" <<WRAP
#!/bin/bash
# Stand-in for OpenWrt's $name: $tc_dir/bin/$cc.
args=()
for a in "\$@"; do
    [ "\$a" = -fhonour-copts ] || args+=("\$a")
done
exec $tc_dir/bin/$cc $extra "\${args[@]}"
WRAP
        chmod 0755 "$tc/bin/$gnu-$name"
    done
    ln -sfn "$gnu-gcc" "$tc/bin/$gnu-cc"
    ln -sfn "$gnu-g++" "$tc/bin/$gnu-c++"
    for tool in ar as ld nm objcopy objdump ranlib readelf size strings strip; do
        ln -sfn "$(readlink -f "$tc_dir/bin/$tool")" "$tc/bin/$gnu-$tool"
    done
    ln -sfn "$gnu-ld" "$tc/bin/$gnu-ld.bfd"
    for tool in cpp gcc-ar gcc-nm gcc-ranlib addr2line; do
        command -v "$t_cross-$tool" >/dev/null && ln -sfn "$(command -v "$t_cross-$tool")" "$tc/bin/$gnu-$tool"
    done
    # What OpenWrt's toolchain/ writes into info.mk.
    cat >"$tc/info.mk" <<INFO
TARGET_CROSS=$gnu-
GCC_VERSION=$gccv
LIBC_TYPE=musl
LIBC_URL=http://www.musl-libc.org/
LIBC_VERSION=$tc_musl_version
LIBC_SO_VERSION=$tc_musl_version
INFO
}

# The SDK's own folders, as target/sdk/Makefile copies them, for the
# architecture $sdk_arch.
sdk_layout() {
    local tree=$1 sdk=$2 gccv config=$1/configs/$sdk_arch.config target_dir
    gccv=$(sdk_val GCCV)
    target_dir=$sdk/staging_dir/$(sdk_val TARGET_DIR_NAME)
    rm -rf "$sdk"
    mkdir -p "$sdk/dl" "$sdk/package/kernel" "$sdk/target/linux" "$target_dir/include" \
        "$target_dir/usr/include"
    cp -L -r "$tree/include" "$tree/scripts" "$sdk/"
    cp -a "$tree/staging_dir/host" "$sdk/staging_dir/"
    rm -rf "$sdk/staging_dir/host/stamp" "$sdk/staging_dir/host/.prereq-build"
    cp -r "$tree/target/linux/generic" "$tree/target/linux/$(sdk_val BOARD)" "$sdk/target/linux/"
    rm -rf "$sdk"/target/linux/*/files* "$sdk"/target/linux/*/patches*
    perl "$tree/target/sdk/convert-config.pl" "$config" >"$sdk/Config-build.in"
    cp -L -r "$tree/LICENSES" "$tree/COPYING" "$tree/rules.mk" "$tree/target/sdk/files/Config.in" \
        "$tree/target/sdk/files/Makefile" "$tree/target/sdk/files/include/prepare.mk" \
        "$tree/target/sdk/files/README.md" "$sdk/"
    cp -r "$tree/package/Makefile" "$tree/package/libs/toolchain" "$sdk/package/"
    cp -r "$tree/package/kernel/linux" "$sdk/package/kernel/"
    make -s -C "$sdk/scripts/config" clean >/dev/null 2>&1 || true
    sdk_host_tools "$sdk/staging_dir/host"
    sdk_toolchain "$sdk/staging_dir/$(sdk_val TOOLCHAIN_DIR_NAME)" "$gccv"
    # The feeds: the packages feed's cJSON recipe and watchd's package.
    mkdir -p "$sdk/feed-cjson"
    tar -xzf "$sdk_third_party/openwrt-packages-cjson-cb8d37a.tar.gz" -C "$sdk/feed-cjson" \
        --strip-components=1
    printf 'src-link cjson %s\nsrc-link watchd %s\n' "$sdk/feed-cjson" \
        "$OPENWRT_TOP/packaging/openwrt" >"$sdk/feeds.conf"
}

# The SDK laid out from the tree, its feeds installed and its .config made by
# its kconfig. A piece of build_once.
sdk_make() {
    local tree=$1 sdk=$2
    sdk_layout "$tree" "$sdk"
    nice -n 10 "$sdk/scripts/feeds" update -a
    nice -n 10 "$sdk/scripts/feeds" install cJSON watchd
    # The SDK's own options: the two packages and what they need, not every
    # package of the feeds and of the toolchain (libstdc++ among them, which
    # this toolchain lacks for musl).
    printf '%s\n' '# CONFIG_ALL is not set' '# CONFIG_ALL_NONSHARED is not set' \
        '# CONFIG_ALL_KMODS is not set' CONFIG_PACKAGE_cJSON=m CONFIG_PACKAGE_watchd=m >"$sdk/.config"
    nice -n 10 make -C "$sdk" defconfig
}

# cJSON's source as Debian ships it, named as the recipe's PKG_SOURCE.
sdk_cjson_tarball() {
    local dl=$1 fetch
    [ -f "$dl/cJSON-$OPENWRT_SDK_CJSON_VERSION.tar.gz" ] && return 0
    fetch=$(mktemp -d)
    need_deb_src
    (cd "$fetch" && apt_locked apt-get source --download-only -qq "cjson=$OPENWRT_SDK_CJSON_VERSION*" >/dev/null 2>&1 ||
        apt_locked apt-get source --download-only -qq cjson >/dev/null 2>&1) || true
    if [ ! -f "$fetch/cjson_$OPENWRT_SDK_CJSON_VERSION.orig.tar.gz" ]; then
        rm -rf "$fetch"
        echo "watchd: cannot fetch Debian's cjson_$OPENWRT_SDK_CJSON_VERSION.orig.tar.gz" >&2
        exit 1
    fi
    mkdir -p "$dl"
    mv "$fetch/cjson_$OPENWRT_SDK_CJSON_VERSION.orig.tar.gz" "$dl/cJSON-$OPENWRT_SDK_CJSON_VERSION.tar.gz"
    rm -rf "$fetch"
}

# The checkout's files as they are (tracked or new, not ignored) in
# build-openwrt-sdk/RELEASE/watchd-src, the USE_SOURCE_DIR of the package
# build, which writes its stamps and CMake's tree there. Not the checkout
# itself: the SDK lies inside it, and CMake, given a source folder that is a
# link to an ancestor of its tools, mangles their paths.
sdk_watchd_source() {
    local src=$1
    rm -rf "$src"
    mkdir -p "$src"
    (cd "$OPENWRT_TOP" && git ls-files -z -c -o --exclude-standard | tar --null -T - -cf -) |
        tar -xf - -C "$src"
}

openwrt_sdk() {
    sdk_release=$1 sdk_arch=$2
    local out=$OPENWRT_TOP/build-openwrt-sdk
    local sdk=$out/$sdk_release/$sdk_arch tree=$out/src-$sdk_release log key tree_key hash
    sdk_third_party=${WATCHD_THIRD_PARTY:-$OPENWRT_TOP/../shared/third-party}
    sdk_tree=$tree
    log=$out/$sdk_release-$sdk_arch.log
    target_row "$sdk_arch" || { echo "watchd: openwrt-sdk: no CPU family $sdk_arch" >&2; exit 2; }
    mkdir -p "$out"
    : >"$log"
    export GIT_AUTHOR_NAME=watchd GIT_AUTHOR_EMAIL=watchd@localhost \
        GIT_COMMITTER_NAME=watchd GIT_COMMITTER_EMAIL=watchd@localhost
    # 25.12 packs with apk: the host's, built once and linked into the SDK.
    sdk_host_apk=
    if [ "${sdk_release%%.*}" -ge 25 ]; then
        sdk_host_apk=$(openwrt_host_apk "$out/host-apk")
        [ -x "$sdk_host_apk" ] || {
            echo "watchd: openwrt-sdk $sdk_release: no host apk at '$sdk_host_apk'" >&2
            exit 1
        }
    fi
    target_toolchain "$sdk_arch"
    tc_musl_version=$(apt-cache show --no-all-versions musl-dev 2>/dev/null |
        sed -n 's/^Version: \([^-]*\).*/\1/p' | head -n 1)
    # Each piece is kept while its inputs are the same: the tree while its
    # tarball and the targets are, the laid-out SDK while its sources, its
    # toolchain and these scripts are.
    tree_key=$(printf '%s\n' "$(sha256sum "$sdk_third_party/openwrt-buildsys-v$sdk_release.tar.gz")" \
        "${OPENWRT_TARGETS[@]}" "${SDK_VALS[@]}" | sha256sum | cut -c1-32)
    build_once "$tree" "$tree_key" "$out/src-$sdk_release.log" \
        "openwrt-sdk $sdk_release: OpenWrt's tree, its kconfig for each target" sdk_source_tree "$tree"
    key=$(cat "$sdk_third_party/openwrt-buildsys-v$sdk_release.tar.gz" \
        "$sdk_third_party/openwrt-packages-cjson-cb8d37a.tar.gz" "$tc_dir/.watchd-stamp" \
        "$OPENWRT_TOP/router/openwrt/sdk.sh" "$OPENWRT_TOP/router/openwrt/apk.sh" | sha256sum | cut -c1-32)
    build_once "$sdk" "$key" "$log" "openwrt-sdk $sdk_release $sdk_arch: laying out the SDK, its feeds and kconfig" \
        sdk_make "$tree" "$sdk"
    sdk_cjson_tarball "$sdk/dl"
    # The recipe's one patch raises cmake_minimum_required for CMake 4 in
    # 1.7.19's CMakeLists.txt and does not apply to 1.7.15; Debian's CMake 3.25
    # needs none: an empty patch directory.
    mkdir -p "$sdk/cjson-patches"
    hash=$(sha256sum "$sdk/dl/cJSON-$OPENWRT_SDK_CJSON_VERSION.tar.gz" | cut -d' ' -f1)
    sdk_log "make package/cjson/compile (Debian's cJSON $OPENWRT_SDK_CJSON_VERSION)"
    sdk_run "$log" nice -n 10 make -C "$sdk" package/cjson/compile V=s -j2 \
        PKG_VERSION="$OPENWRT_SDK_CJSON_VERSION" PKG_HASH="$hash" PATCH_DIR="$sdk/cjson-patches"
    # Without its dependencies (NO_DEPS, as OpenWrt's subdir rules offer):
    # cJSON was just made with its version and is in the staging tree, and
    # USE_SOURCE_DIR would be its source too.
    sdk_log "make package/watchd/compile (this checkout)"
    sdk_watchd_source "$sdk/watchd-src"
    sdk_run "$log" nice -n 10 make -C "$sdk" package/watchd/clean V=s USE_SOURCE_DIR="$sdk/watchd-src"
    sdk_run "$log" nice -n 10 make -C "$sdk" package/watchd/compile V=s -j2 NO_DEPS=1 \
        USE_SOURCE_DIR="$sdk/watchd-src"
    # Where OpenWrt put them: bin/targets/<target>/packages without a
    # per-feed repository in .config, bin/packages/<arch>/<feed> with one.
    sdk_watchd_package=$(find "$sdk/bin" -name "watchd[_-]*.[ia]pk" | head -n 1)
    sdk_cjson_package=$(find "$sdk/bin" -name "cJSON[_-]*.[ia]pk" | head -n 1)
    sdk_libc_package=$(find "$sdk/bin" -name "libc[_-][0-9]*.[ia]pk" | head -n 1)
    [ -n "$sdk_watchd_package" ] || { echo "watchd: openwrt-sdk $sdk_release $sdk_arch: no watchd package in $sdk/bin" >&2; exit 1; }
    sdk_log "$sdk_watchd_package"
    sdk_log "$sdk_cjson_package"
}

# The files of an .ipk or .apk PKG below DEST (APK: the host apk).
sdk_unpack() {
    local pkg=$1 dest=$2 apk=$3 tmp
    mkdir -p "$dest"
    case "$pkg" in
        *.ipk)
            tmp=$(mktemp -d)
            tar -xzf "$pkg" -C "$tmp"
            tar -xzf "$tmp/data.tar.gz" -C "$dest"
            rm -rf "$tmp"
            ;;
        *.apk) "$apk" extract --allow-untrusted --destination "$dest" "$pkg" >/dev/null ;;
    esac
}

# The root the package's watchd runs in outside a router: what the libc and
# cJSON packages install (musl's loader, libc.so, libcjson.so.1), in the
# folder $1, and the package's files in $2.
sdk_package_root() {
    local add=$1 pkgs=$2 apk=$OPENWRT_TOP/build-openwrt-sdk/host-apk/bin/apk
    rm -rf "$add" "$pkgs"
    sdk_unpack "$sdk_watchd_package" "$pkgs" "$apk"
    sdk_unpack "$sdk_cjson_package" "$add" "$apk"
    sdk_unpack "$sdk_libc_package" "$add" "$apk"
    rm -rf "$add/lib/apk" "$add/usr/bin/ldd"
}

# The black-box suite's shipped-binary cases against the package's watchd
# under qemu-user, the CPU the row names (x86_64's too, so that the loader
# and libraries come from the packages' root, not this machine's).
openwrt_sdk_qemu() {
    local sdk=$OPENWRT_TOP/build-openwrt-sdk/$sdk_release/$sdk_arch emu cpu cases
    sdk_package_root "$sdk/qemu-root" "$sdk/qemu-pkgs"
    # musl's loader reads /etc/ld-musl-<arch>.path from the root first, else
    # from this machine, where Debian's musl packages name their own folders:
    # the search path of a router, which has no such file (musl's default).
    mkdir -p "$sdk/qemu-root/etc"
    echo /lib:/usr/local/lib:/usr/lib >"$sdk/qemu-root/etc/${t_loader%.so.1}.path"
    emu=${t_qemu%%:*} cpu=
    [ "$emu" = native ] && emu=qemu-x86_64
    [ "$t_qemu" = "${t_qemu#*:}" ] || cpu="-cpu ${t_qemu#*:}"
    (cd "$OPENWRT_TOP" && cmake -S . -B build -G Ninja -DWATCHD_WERROR=ON -DWATCHD_TESTS=ON >/dev/null &&
        cmake --build build --target blackbox_tests >/dev/null)
    cases=$(grep -v '^#' "$OPENWRT_TOP/tests/blackbox/real-time-cases" | paste -sd:)
    sdk_log "the shipped-binary cases against $(basename "$sdk_watchd_package") under $emu $cpu"
    WATCHD_TEST_BIN=$sdk/qemu-pkgs/usr/lib/watchd/bin/watchd \
        WATCHD_TEST_WRAPPER="$emu $cpu -L $sdk/qemu-root" WATCHD_TEST_TIME=real \
        "$OPENWRT_TOP/build/tests/blackbox_tests" --gtest_brief=1 --gtest_filter="$cases"
}

# The black-box suite's shipped-binary cases on the emulated router
# (scripts/vm --test) against the package's watchd, with the libc and cJSON
# packages' files added to the router's root.
openwrt_sdk_router() {
    local sdk=$OPENWRT_TOP/build-openwrt-sdk/$sdk_release/$sdk_arch
    sdk_package_root "$sdk/router-root" "$sdk/router-pkgs"
    sdk_log "the shipped-binary cases on the router against $(basename "$sdk_watchd_package")" \
        "with $(cd "$sdk/router-root" && find . -type f -o -type l | sed 's/^\.//' | sort | paste -sd' ')"
    WATCHD_VM_SHIPPED=$sdk/router-pkgs/usr/lib/watchd/bin/watchd WATCHD_VM_ROOT_ADD=$sdk/router-root \
        WATCHD_VM_APPEND=watchd_suites=shipped "$OPENWRT_TOP/scripts/vm" --test
}

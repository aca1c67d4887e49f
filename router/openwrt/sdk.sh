# watchd's OpenWrt package built by OpenWrt's own build system, as a feed
# package in an SDK laid out per release from ../shared/third-party (or
# $WATCHD_THIRD_PARTY); the body of scripts/openwrt-sdk. Sourced from bash;
# the top of the checkout is $OPENWRT_TOP.
#   openwrt_sdk RELEASE
#       build-openwrt-sdk/RELEASE/ laid out as target/sdk/Makefile lays out
#       an SDK, from the release's source tree: its .config made by its own
#       kconfig for mediatek/filogic (the OpenWrt One, aarch64_cortex-a53),
#       staging_dir/host with the host tools its prerequisite check and its
#       in-tree tools build, Debian's for the rest, the toolchain from
#       Debian's AArch64 cross compiler and musl, the feeds with cJSON's
#       recipe and watchd's package. Then OpenWrt's recipes, unchanged, build
#       cJSON from Debian's source tarball and watchd from this checkout's
#       files.
#       The stand-ins are listed in README ("Running on OpenWrt").

OPENWRT_SDK_TARGET=(CONFIG_TARGET_mediatek=y CONFIG_TARGET_mediatek_filogic=y
    CONFIG_TARGET_mediatek_filogic_DEVICE_openwrt_one=y)
OPENWRT_SDK_ARCH=aarch64_cortex-a53
# cJSON as Debian 12 ships its source (apt-get source cjson).
OPENWRT_SDK_CJSON_VERSION=1.7.15

sdk_log() { echo "watchd: openwrt-sdk $sdk_release: $*"; }

# Runs "$@" with its output in LOG; on failure shows its end and stops.
sdk_run() {
    local log=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "watchd: openwrt-sdk $sdk_release: '$*' failed; the whole log is $log" >&2
        exit 1
    fi
}

# The release's tree with its .config for the OpenWrt One: OpenWrt's
# prerequisite check (which also builds mkhash and xxd and links the host's
# commands into staging_dir/host/bin) and kconfig, then flock, the one
# in-tree host tool an SDK's package build calls. A piece of build_once.
sdk_source_tree() {
    local tree=$1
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
    printf '%s\n' "${OPENWRT_SDK_TARGET[@]}" >"$tree/.config"
    make -C "$tree" defconfig
    make -C "$tree" tools/flock/compile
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
    cat >"$host/bin/sstrip" <<'SSTRIP'
#!/bin/sh
# Stand-in for ELFkickers' sstrip: strip --strip-all with Debian's AArch64 binutils.
[ "$1" = -z ] && shift
exec aarch64-linux-gnu-strip --strip-all "$@"
SSTRIP
    chmod 0755 "$host/bin/sstrip"
    [ -z "$sdk_host_apk" ] || ln -sfn "$sdk_host_apk" "$host/bin/apk"
}

# The toolchain OpenWrt's toolchain/ would build (gcc, binutils, musl, the
# kernel headers): Debian's AArch64 cross gcc and binutils behind wrappers
# named aarch64-openwrt-linux-musl-*, compiling against Debian's musl for
# arm64 and linking with musl's dynamic loader, laid out as OpenWrt's.
sdk_toolchain() {
    local tc=$1 gccv=$2 cross=aarch64-linux-gnu name tool gcc_major gcc_inc cxx
    rm -rf "$tc"
    mkdir -p "$tc/bin" "$tc/include" "$tc/lib" "$tc/usr/include" "$tc/usr/lib"
    cp -a /usr/include/aarch64-linux-musl/. "$tc/include/"
    for dir in linux asm asm-generic mtd; do
        [ -d "/usr/$cross/include/$dir" ] && cp -a "/usr/$cross/include/$dir" "$tc/include/"
    done
    cp -a /usr/lib/aarch64-linux-musl/*.o /usr/lib/aarch64-linux-musl/*.a "$tc/lib/"
    cp /lib/aarch64-linux-musl/libc.so "$tc/lib/libc.so"
    ln -sfn libc.so "$tc/lib/ld-musl-aarch64.so.1"
    # libgcc_s, which the toolchain's libgcc package ships: linked from
    # Debian's static libgcc against musl (Debian has no musl libgcc_s).
    local libgcc
    libgcc=$(dirname "$($cross-gcc -print-libgcc-file-name)")
    # Its atomics' start-up asks glibc's __getauxval: musl's getauxval.
    printf '%s\n' 'extern unsigned long getauxval(unsigned long);' \
        '__attribute__((visibility("hidden"))) unsigned long __getauxval(unsigned long t)' \
        '{ return getauxval(t); }' >"$tc/lib/getauxval.c"
    $cross-gcc -shared -nostdlib -fPIC -O2 -o "$tc/lib/libgcc_s.so.1" -Wl,-soname,libgcc_s.so.1 \
        "$tc/lib/getauxval.c" -Wl,--whole-archive "$libgcc/libgcc.a" "$libgcc/libgcc_eh.a" \
        -Wl,--no-whole-archive -L"$tc/lib" -lc
    rm "$tc/lib/getauxval.c"
    ln -sfn libgcc_s.so.1 "$tc/lib/libgcc_s.so"
    cp "$OPENWRT_TOP/cmake/musl-compat.h" "$tc/include/glibc-prereq-compat.h"
    gcc_major=$($cross-gcc -dumpversion)
    gcc_inc=$($cross-gcc -print-file-name=include)
    cxx=/usr/$cross/include/c++/$gcc_major
    # OpenWrt's gcc knows -fhonour-copts (its own patch); Debian's does not.
    # Debian's gcc calls out-of-line atomics whose libgcc.a helper asks
    # glibc's __getauxval; the Cortex-A53 (ARMv8.0) has no LSE atomics for
    # them to choose anyway: inline ones, as OpenWrt's gcc for musl.
    for name in gcc g++; do
        local inc="-isystem $tc/include -isystem $gcc_inc"
        [ "$name" = g++ ] && inc="-isystem $cxx -isystem $cxx/$cross $inc -include $tc/include/glibc-prereq-compat.h"
        # A link takes the toolchain's musl only: its start files, libc.so
        # with musl's loader (-mmusl), libgcc static, as Debian's musl-gcc
        # links; the default search paths (the host's glibc) are left out.
        cat >"$tc/bin/aarch64-openwrt-linux-musl-$name" <<WRAP
#!/bin/bash
# Stand-in for OpenWrt's $name: Debian's $cross-$name against musl.
args=() link=1 shared=0
for a in "\$@"; do
    case "\$a" in
        -fhonour-copts) continue ;;
        -c | -S | -E) link=0 ;;
        -shared) shared=1 ;;
    esac
    args+=("\$a")
done
cc=($cross-$name -mmusl -mno-outline-atomics -nostdinc $inc)
[ "\$link" = 1 ] || exec "\${cc[@]}" "\${args[@]}"
first=($tc/lib/crti.o $libgcc/crtbeginS.o)
[ "\$shared" = 1 ] || first=($tc/lib/Scrt1.o "\${first[@]}")
exec "\${cc[@]}" -nostdlib -Wl,-nostdlib -L$tc/lib -L$libgcc "\${first[@]}" "\${args[@]}" \\
    $libgcc/libgcc.a $libgcc/libgcc_eh.a -lc $libgcc/libgcc.a $libgcc/crtendS.o $tc/lib/crtn.o
WRAP
        chmod 0755 "$tc/bin/aarch64-openwrt-linux-musl-$name"
    done
    ln -sfn aarch64-openwrt-linux-musl-gcc "$tc/bin/aarch64-openwrt-linux-musl-cc"
    ln -sfn aarch64-openwrt-linux-musl-g++ "$tc/bin/aarch64-openwrt-linux-musl-c++"
    for tool in ar as ld ld.bfd nm objcopy objdump ranlib readelf size strings strip addr2line \
        cpp gcc-ar gcc-nm gcc-ranlib; do
        ln -sfn "$(command -v "$cross-$tool")" "$tc/bin/aarch64-openwrt-linux-musl-$tool"
    done
    for tool in "$tc"/bin/aarch64-openwrt-linux-musl-*; do
        ln -sfn "$(basename "$tool")" "$tc/bin/aarch64-openwrt-linux-${tool##*-musl-}"
    done
    # What OpenWrt's toolchain/ writes into info.mk.
    cat >"$tc/info.mk" <<INFO
TARGET_CROSS=aarch64-openwrt-linux-musl-
GCC_VERSION=$gccv
LIBC_TYPE=musl
LIBC_URL=http://www.musl-libc.org/
LIBC_VERSION=$(dpkg-query -W -f='${Version}' musl-dev:arm64 | cut -d- -f1)
LIBC_SO_VERSION=$(dpkg-query -W -f='${Version}' musl-dev:arm64 | cut -d- -f1)
INFO
}

# The SDK's own folders, as target/sdk/Makefile copies them.
sdk_layout() {
    local tree=$1 sdk=$2 gccv
    gccv=$(sed -n 's/^CONFIG_GCC_VERSION="\(.*\)"/\1/p' "$tree/.config")
    rm -rf "$sdk"
    mkdir -p "$sdk/dl" "$sdk/package/kernel" "$sdk/target/linux" \
        "$sdk/staging_dir/target-${OPENWRT_SDK_ARCH}_musl/include" \
        "$sdk/staging_dir/target-${OPENWRT_SDK_ARCH}_musl/usr/include"
    cp -L -r "$tree/include" "$tree/scripts" "$sdk/"
    cp -a "$tree/staging_dir/host" "$sdk/staging_dir/"
    rm -rf "$sdk/staging_dir/host/stamp" "$sdk/staging_dir/host/.prereq-build"
    cp -r "$tree/target/linux/generic" "$tree/target/linux/mediatek" "$sdk/target/linux/"
    rm -rf "$sdk"/target/linux/*/files* "$sdk"/target/linux/*/patches*
    perl "$tree/target/sdk/convert-config.pl" "$tree/.config" >"$sdk/Config-build.in"
    cp -L -r "$tree/LICENSES" "$tree/COPYING" "$tree/rules.mk" "$tree/target/sdk/files/Config.in" \
        "$tree/target/sdk/files/Makefile" "$tree/target/sdk/files/include/prepare.mk" \
        "$tree/target/sdk/files/README.md" "$sdk/"
    cp -r "$tree/package/Makefile" "$tree/package/libs/toolchain" "$sdk/package/"
    cp -r "$tree/package/kernel/linux" "$sdk/package/kernel/"
    make -s -C "$sdk/scripts/config" clean >/dev/null 2>&1 || true
    sdk_host_tools "$sdk/staging_dir/host"
    sdk_toolchain "$sdk/staging_dir/toolchain-${OPENWRT_SDK_ARCH}_gcc-${gccv}_musl" "$gccv"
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
    "$sdk/scripts/feeds" update -a
    "$sdk/scripts/feeds" install cJSON watchd
    # The SDK's own options: the two packages and what they need, not every
    # package of the feeds and of the toolchain (libstdc++ among them, which
    # this toolchain lacks for musl).
    printf '%s\n' '# CONFIG_ALL is not set' '# CONFIG_ALL_NONSHARED is not set' \
        '# CONFIG_ALL_KMODS is not set' CONFIG_PACKAGE_cJSON=m CONFIG_PACKAGE_watchd=m >"$sdk/.config"
    make -C "$sdk" defconfig
}

# cJSON's source as Debian ships it, named as the recipe's PKG_SOURCE.
sdk_cjson_tarball() {
    local dl=$1 fetch
    [ -f "$dl/cJSON-$OPENWRT_SDK_CJSON_VERSION.tar.gz" ] && return 0
    fetch=$(mktemp -d)
    need_deb_src
    (cd "$fetch" && apt-get source --download-only -qq "cjson=$OPENWRT_SDK_CJSON_VERSION*" >/dev/null 2>&1 ||
        apt-get source --download-only -qq cjson >/dev/null 2>&1) || true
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
    sdk_release=$1
    local out=$OPENWRT_TOP/build-openwrt-sdk
    local sdk=$out/$sdk_release tree=$out/src-$sdk_release log=$out/$sdk_release.log key tree_key hash
    sdk_third_party=${WATCHD_THIRD_PARTY:-$OPENWRT_TOP/../shared/third-party}
    sdk_tree=$tree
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
    # Each piece is kept while its inputs are the same: the tree while its
    # tarball and target are, the laid-out SDK while its sources and these
    # scripts are.
    tree_key=$(printf '%s\n' "$(sha256sum "$sdk_third_party/openwrt-buildsys-v$sdk_release.tar.gz")" \
        "${OPENWRT_SDK_TARGET[@]}" | sha256sum | cut -c1-32)
    build_once "$tree" "$tree_key" "$log" "openwrt-sdk $sdk_release: OpenWrt's tree, its kconfig for mediatek/filogic" \
        sdk_source_tree "$tree"
    key=$(cat "$sdk_third_party/openwrt-buildsys-v$sdk_release.tar.gz" \
        "$sdk_third_party/openwrt-packages-cjson-cb8d37a.tar.gz" \
        "$OPENWRT_TOP/router/openwrt/sdk.sh" "$OPENWRT_TOP/router/openwrt/apk.sh" | sha256sum | cut -c1-32)
    build_once "$sdk" "$key" "$log" "openwrt-sdk $sdk_release: laying out the SDK, its feeds and kconfig" \
        sdk_make "$tree" "$sdk"
    sdk_cjson_tarball "$sdk/dl"
    # The recipe's one patch raises cmake_minimum_required for CMake 4 in
    # 1.7.19's CMakeLists.txt and does not apply to 1.7.15; Debian's CMake 3.25
    # needs none: an empty patch directory.
    mkdir -p "$sdk/cjson-patches"
    hash=$(sha256sum "$sdk/dl/cJSON-$OPENWRT_SDK_CJSON_VERSION.tar.gz" | cut -d' ' -f1)
    sdk_log "make package/cjson/compile (Debian's cJSON $OPENWRT_SDK_CJSON_VERSION)"
    sdk_run "$log" make -C "$sdk" package/cjson/compile V=s -j2 \
        PKG_VERSION="$OPENWRT_SDK_CJSON_VERSION" PKG_HASH="$hash" PATCH_DIR="$sdk/cjson-patches"
    # Without its dependencies (NO_DEPS, as OpenWrt's subdir rules offer):
    # cJSON was just made with its version and is in the staging tree, and
    # USE_SOURCE_DIR would be its source too.
    sdk_log "make package/watchd/compile (this checkout)"
    sdk_watchd_source "$sdk/watchd-src"
    sdk_run "$log" make -C "$sdk" package/watchd/clean V=s USE_SOURCE_DIR="$sdk/watchd-src"
    sdk_run "$log" make -C "$sdk" package/watchd/compile V=s -j2 NO_DEPS=1 \
        USE_SOURCE_DIR="$sdk/watchd-src"
    # Where OpenWrt put them: bin/targets/<target>/packages without a
    # per-feed repository in .config, bin/packages/<arch>/<feed> with one.
    sdk_watchd_package=$(find "$sdk/bin" -name "watchd[_-]*.[ia]pk" | head -n 1)
    sdk_cjson_package=$(find "$sdk/bin" -name "cJSON[_-]*.[ia]pk" | head -n 1)
    [ -n "$sdk_watchd_package" ] || { echo "watchd: openwrt-sdk $sdk_release: no watchd package in $sdk/bin" >&2; exit 1; }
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

# The black-box suite's shipped-binary cases on the emulated router
# (scripts/vm --test) against the package's watchd, with what the libc and
# cJSON packages install (musl's loader /lib/ld-musl-aarch64.so.1, libc.so,
# libcjson.so.1) added to the router's root.
openwrt_sdk_router() {
    local sdk=$OPENWRT_TOP/build-openwrt-sdk/$sdk_release apk=$OPENWRT_TOP/build-openwrt-sdk/host-apk/bin/apk
    local add=$sdk/router-root pkgs=$sdk/router-pkgs libc
    libc=$(find "$sdk/bin" -name "libc[_-][0-9]*.[ia]pk" | head -n 1)
    rm -rf "$add" "$pkgs"
    sdk_unpack "$sdk_watchd_package" "$pkgs/watchd" "$apk"
    sdk_unpack "$sdk_cjson_package" "$add" "$apk"
    sdk_unpack "$libc" "$add" "$apk"
    rm -rf "$add/lib/apk" "$add/usr/bin/ldd"
    sdk_log "the shipped-binary cases on the router against $(basename "$sdk_watchd_package")" \
        "with $(cd "$add" && find . -type f -o -type l | sed 's/^\.//' | sort | paste -sd' ')"
    WATCHD_VM_SHIPPED=$pkgs/watchd/usr/lib/watchd/bin/watchd WATCHD_VM_ROOT_ADD=$add \
        WATCHD_VM_APPEND=watchd_suites=shipped "$OPENWRT_TOP/scripts/vm" --test
}

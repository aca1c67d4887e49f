# The packages mode of the emulated router (scripts/vm --packages, a row of
# router/host/modes.sh): watchd and cJSON as OpenWrt packages, made by
# OpenWrt 24.10's own packaging scripts, in a local feed that opkg
# (opkg-lede as 24.10 builds it, static against musl for the router's CPU)
# installs from under procd. Sourced by router/host/modes.sh, from the top
# of the checkout; everything lands in $VM/packages/, the cross builds once.
#   packages_build     opkg and apk, the dynamic watchd and libcjson.so.1,
#                      the .ipk and .apk files of libc, cJSON and three
#                      releases of watchd, the feed and the repositories;
#                      defines vm_rom_extra, which vm_rom calls to lay them
#                      into the router's root
#   packages_boots, packages_boot   the boots, once per manager, opkg
#                      then apk
# The router's root then has no watchd: the guest (router/guest/modes/packages)
# installs, upgrades and removes it.
# The managers to try, in order (WATCHD_VM_MANAGERS narrows it down).
PKG_MANAGERS=${WATCHD_VM_MANAGERS:-opkg apk}

PKG_OUT=$PWD/$VM/packages
# What a 24.10 build for the OpenWrt One (filogic, Cortex-A53) names its
# packages' architecture; on ARMv7, that of armsr/armv7, whose stand-in
# toolchain builds the router. Where musl's loader and libc.so come from for
# the libc package: Debian's musl-dev:arm64, or that toolchain.
if [ "$VM_TOOLCHAIN" = - ]; then
    PKG_ARCH=aarch64_cortex-a53
    PKG_LOADER=ld-musl-aarch64.so.1
    PKG_LIBC=/usr/lib/aarch64-linux-musl/libc.so
else
    PKG_ARCH=$VM_TOOLCHAIN
    PKG_LOADER=$(. router/openwrt/targets.sh && target_row "$VM_TOOLCHAIN" && echo "$t_loader")
    PKG_LIBC=$PWD/build-targets/$VM_TOOLCHAIN/sysroot/lib/libc.so
fi
# The upstream version of the musl the libc package holds: Debian's
# package's, or that of the source the stand-in toolchain built it from
# (mips_24kc: Debian has no musl for it).
packages_musl_version() {
    local musl=$VM_DEB
    [ "$VM_TOOLCHAIN" = - ] || musl=$(. router/openwrt/targets.sh && target_row "$VM_TOOLCHAIN" && echo "$t_musl")
    if [ "$musl" = source ]; then
        sed -n '1s/^musl (\([^)]*\)).*/\1/p' build-targets/src/musl/debian/changelog
    else
        dpkg-query -W -f='${Version}' "musl:$musl"
    fi | sed 's/-.*//'
}
PKG_OPKG=opkg-lede-38eccbb
PKG_BUILDSYS=openwrt-buildsys-v24.10.5
PKG_CJSON_RECIPE=openwrt-packages-cjson-cb8d37a
PKG_BUILDSYS25=openwrt-buildsys-v25.12.5

# Skips the mode (exit 0, one line) when the sources are not there.
packages_sources() {
    local third_party=${WATCHD_THIRD_PARTY:-$PWD/../shared/third-party} stem missing=()
    for stem in $PKG_OPKG $PKG_BUILDSYS $PKG_BUILDSYS25 $PKG_CJSON_RECIPE apk-tools-3.0.5; do
        [ -f "$third_party/$stem.tar.gz" ] || missing+=("$stem.tar.gz")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "watchd: packages: skipped: ${missing[*]} not in $third_party"
        exit 0
    fi
    PKG_THIRD_PARTY=$third_party
}

# OpenWrt 24.10's packaging scripts, unchanged: ipkg-build, ipkg-make-index.sh
# and mkhash (built for this machine, as the build system's host tools are),
# with opkg's configuration files as the opkg package installs them.
packages_tools() {
    build_once "$PKG_OUT/tools" "$(sha256sum "$PKG_THIRD_PARTY/$PKG_BUILDSYS.tar.gz" | cut -c1-32)" \
        "$PKG_OUT/tools.log" "laying out OpenWrt 24.10's packaging scripts" packages_tools_make "$PKG_OUT/tools"
}

# The packaging scripts and mkhash into the folder $1.
packages_tools_make() {
    local tools=$1 top=${PKG_BUILDSYS#openwrt-buildsys-}
    rm -rf "$tools"
    mkdir -p "$tools"
    tar -xzf "$PKG_THIRD_PARTY/$PKG_BUILDSYS.tar.gz" -C "$tools" --strip-components=1 \
        "openwrt-$top/scripts/ipkg-build" "openwrt-$top/scripts/ipkg-make-index.sh" \
        "openwrt-$top/scripts/mkhash.c" "openwrt-$top/include/package-pack.mk" \
        "openwrt-$top/package/system/opkg/files" "openwrt-$top/package/base-files/files/sbin/sysupgrade" \
        "openwrt-$top/package/base-files/files/lib/upgrade" "openwrt-$top/package/base-files/files/etc/sysupgrade.conf"
    gcc -O2 -o "$tools/mkhash" "$tools/scripts/mkhash.c"
}

# opkg for the router, as package/system/opkg builds it (its CMAKE_OPTIONS),
# static against musl and the router's libubox.
packages_opkg() {
    local out=$PKG_OUT/opkg staging=$PWD/build-openwrt-$VM_TARGET/staging
    [ -x "$out/opkg" ] || rm -f "$out/.watchd-stamp"
    build_once "$out" "$(sha256sum "$PKG_THIRD_PARTY/$PKG_OPKG.tar.gz" "$staging/lib/libubox.a" |
        sha256sum | cut -c1-32)" "$PKG_OUT/opkg.log" "building opkg ($PKG_OPKG) for the router" \
        packages_opkg_make "$out" "$staging"
}

# opkg into the folder $1 against the router's staging tree $2.
packages_opkg_make() {
    local out=$1 staging=$2
    rm -rf "$out"
    mkdir -p "$out"
    tar -xzf "$PKG_THIRD_PARTY/$PKG_OPKG.tar.gz" -C "$out"
    CPATH="$staging/include" cmake -S "$out/$PKG_OPKG" -B "$out/obj" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$VM_TARGET.cmake" \
        -DCMAKE_FIND_ROOT_PATH="$staging" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_EXE_LINKER_FLAGS="-static -s -Wl,-z,max-page-size=4096" \
        -DSTATIC_UBOX=ON -DBUILD_TESTS=OFF -DHOST_CPU=$PKG_ARCH \
        -DPATH_SPEC=/usr/sbin:/usr/bin:/sbin:/bin -DVERSION="${PKG_OPKG#opkg-lede-}"
    CPATH="$staging/include" cmake --build "$out/obj" -j 2 --target opkg-cl
    cp "$out/obj/src/opkg-cl" "$out/opkg"
}

# libcjson.so.1 from Debian's cJSON source (the one scripts/cross compiles
# into the static watchd), built by its own CMake as the feed's recipe
# builds it, and installed below PKG_INSTALL_DIR ($PKG_OUT/cjson/install).
packages_cjson() {
    local out=$PKG_OUT/cjson src=$PWD/build-$VM_TARGET/cjson-src
    [ -f "$out/install/usr/lib/libcjson.so.1" ] && return 0
    rm -rf "$out"
    mkdir -p "$out"
    { cmake -S "$src" -B "$out/obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$VM_TARGET.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr -DENABLE_CJSON_TEST=OFF \
        -DBUILD_SHARED_AND_STATIC_LIBS=OFF -DBUILD_SHARED_LIBS=ON -DENABLE_CJSON_UTILS=OFF \
        -DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,max-page-size=4096 &&
        cmake --build "$out/obj" -j 2 && DESTDIR="$out/install" cmake --install "$out/obj"; } \
        >"$out/build.log" 2>&1 ||
        { tail -n 30 "$out/build.log" >&2; echo "watchd: libcjson.so did not build; see $out/build.log" >&2; exit 1; }
}

# watchd linked dynamically against musl and libcjson.so.1, as OpenWrt's
# build of its package links it: scripts/cross's toolchain without -static,
# cJSON found through pkg-config in the cJSON install, no run path. The
# toolchain is Debian's glibc cross compiler on musl's headers: its libgcc's
# outline atomics call glibc's __getauxval, which musl's libc.so does not
# export, so atomics are inlined (-mno-outline-atomics, AArch64's flag; the
# stand-in toolchain of another CPU links musl alone).
packages_watchd() {
    local out=$PKG_OUT/watchd-build cj=$PKG_OUT/cjson/install/usr atomics=
    [ "$VM_ARCH" != aarch64 ] || atomics=" -mno-outline-atomics"
    mkdir -p "$PKG_OUT/pkgconfig"
    sed -e "s#^prefix=.*#prefix=$cj#" -e "s#^libdir=.*#libdir=$cj/lib#" \
        -e "s#^includedir=.*#includedir=$cj/include#" "$cj/lib/pkgconfig/libcjson.pc" \
        >"$PKG_OUT/pkgconfig/libcjson.pc"
    { PKG_CONFIG_LIBDIR="$PKG_OUT/pkgconfig" cmake -S . -B "$out" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$VM_TARGET.cmake" -DCMAKE_FIND_ROOT_PATH="$cj/.." \
        -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_SKIP_RPATH=ON -DCMAKE_CXX_FLAGS_MINSIZEREL="-Os -DNDEBUG$atomics" \
        -DCMAKE_C_FLAGS_MINSIZEREL="-Os -DNDEBUG$atomics" -DCMAKE_BUILD_TYPE=MinSizeRel -DWATCHD_TESTS=OFF -DWATCHD_WERROR=ON \
        -DWATCHD_PAGE_4K=ON -DWATCHD_INSTALL_DIR=lib/watchd &&
        cmake --build "$out" -j 2 --target watchd; } >"$PKG_OUT/watchd-build.log" 2>&1 ||
        { tail -n 30 "$PKG_OUT/watchd-build.log" >&2; echo "watchd: the dynamic watchd did not build" >&2; exit 1; }
    readelf -l "$out/watchd" | grep "interpreter: /lib/$PKG_LOADER" >/dev/null ||
        { echo "watchd: $out/watchd is not linked against musl's loader" >&2; exit 1; }
}

# The body of "define NAME ... endef" in the Makefile $1.
packages_define() {
    sed -n "\\#^define $2\$#,\\#^endef\$#p" "$1" | sed -e '1d' -e '$d'
}

# One .ipk as include/package-pack.mk makes it: the package's files in IDIR
# ($1, stripped as RSTRIP does), its CONTROL/control with the fields that
# package-pack.mk writes ($2, the lines before Description), the description
# ($3), the conffiles ($4, may be empty), the postinst and prerm that call
# default_postinst and default_prerm, then scripts/ipkg-build into the
# directory $5 (the feed when not given).
packages_ipk() {
    local idir=$1 fields=$2 description=$3 conffiles=$4 dest=${5:-$PKG_OUT/feed} tools=$PKG_OUT/tools
    find "$idir" -type f -exec sh -c \
        'for f; do head -c4 "$f" | grep -q ELF && "$0-strip" --strip-all "$f"; done; true' "$VM_GNU" {} +
    mkdir -p "$idir/CONTROL"
    (
        cd "$idir/CONTROL"
        { printf '%s\n' "$fields"; printf "Description: "; echo "$description" | sed -e 's,^[[:space:]]*, ,g'; } >control
        chmod 644 control
        {
            echo "#!/bin/sh"
            echo "[ \"\${IPKG_NO_SCRIPT}\" = \"1\" ] && exit 0"
            echo "[ -s \${IPKG_INSTROOT}/lib/functions.sh ] || exit 0"
            echo ". \${IPKG_INSTROOT}/lib/functions.sh"
            echo "default_postinst \$0 \$@"
        } >postinst
        {
            echo "#!/bin/sh"
            echo "[ -s \${IPKG_INSTROOT}/lib/functions.sh ] || exit 0"
            echo ". \${IPKG_INSTROOT}/lib/functions.sh"
            echo "default_prerm \$0 \$@"
        } >prerm
        chmod 0755 postinst prerm
        [ -z "$conffiles" ] || echo "$conffiles" >conffiles
    )
    # ipkg-build runs under fakeroot in the build system; here as root, the
    # files owned by root already. It changes directory: absolute paths.
    chown -R 0:0 "$idir"
    mkdir -p "$dest"
    dest=$(cd "$dest" && pwd)
    idir=$(cd "$idir" && pwd)
    PKG_SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1765584000} bash "$tools/scripts/ipkg-build" -m "" "$idir" "$dest" \
        >/dev/null
}

# The control fields package-pack.mk writes for a package (name $1, version
# $2, depends $3, section $4, source path $5, extra fields $6).
packages_fields() {
    printf 'Package: %s\nVersion: %s\n' "$1" "$2"
    [ -z "$3" ] || printf 'Depends: %s\n' "$3"
    printf 'Source: %s\nSourceName: %s\n' "$5" "$1"
    [ -z "${6:-}" ] || printf '%s\n' "$6"
    printf 'Section: %s\nArchitecture: %s\nInstalled-Size: 0\n' "$4" "$PKG_ARCH"
}

packages_build() {
    packages_sources
    packages_tools
    packages_opkg
    packages_cjson
    packages_watchd
    local feed=$PKG_OUT/feed idir=$PKG_OUT/idir makefile=packaging/openwrt/watchd/Makefile
    rm -rf "$feed" "$idir" "$PKG_OUT/next"
    mkdir -p "$feed" "$idir" "$PKG_OUT/next"

    # libc as the toolchain package installs musl: the library and its loader.
    local musl_version
    musl_version=$(packages_musl_version)
    mkdir -p "$idir/libc/lib"
    cp "$PKG_LIBC" "$idir/libc/lib/libc.so"
    ln -s libc.so "$idir/libc/lib/$PKG_LOADER"
    packages_ipk "$idir/libc" "$(packages_fields libc "$musl_version-r1" "" libs package/libs/toolchain \
        'URL: https://musl.libc.org/')" "The C library" ""

    # cJSON by the feed's recipe (Package/cJSON/install), Debian's version.
    local cjson_mk=$PKG_OUT/cjson.mk cjson_version
    tar -xzOf "$PKG_THIRD_PARTY/$PKG_CJSON_RECIPE.tar.gz" "$PKG_CJSON_RECIPE/libs/cjson/Makefile" >"$cjson_mk"
    cjson_version=$(readlink "$PKG_OUT/cjson/install/usr/lib/libcjson.so.1" | sed 's/libcjson\.so\.//')
    mkdir -p "$idir/cJSON/usr/lib"
    cp -fpR "$PKG_OUT"/cjson/install/usr/lib/libcjson.so* "$idir/cJSON/usr/lib/"
    packages_ipk "$idir/cJSON" "$(packages_fields cJSON "$cjson_version-1" libc libs feeds/packages/libs/cjson \
        "$(printf 'License: MIT\nLicenseFiles: LICENSE\nURL: https://github.com/DaveGamble/cJSON\nCPE-ID: cpe:/a:cjson_project:cjson\nMaintainer: Karl Palsson <karlp@etactica.com>')")" \
        "$(packages_define "$cjson_mk" Package/cJSON/description)" ""

    # watchd by its own recipe, three releases of the same source: the
    # package's PKG_RELEASE counts 1, 2, 3. The feed's index has the first;
    # the newer two lie in next/, installed from their files.
    local version release section depends
    version=$(sed -n 's/^PKG_VERSION:=//p' "$makefile")
    section=$(packages_define "$makefile" Package/watchd | sed -n 's/^[[:space:]]*SECTION:=//p')
    depends=$(packages_define "$makefile" Package/watchd | sed -n 's/^[[:space:]]*DEPENDS:=//p' |
        sed -e 's/+//g' -e 's/ /, /g')
    OPENWRT_TOP=$PWD
    . router/openwrt/lib.sh
    for release in 1 2 3; do
        rm -rf "$idir/watchd-$release"
        mkdir -p "$idir/watchd-$release"
        openwrt_package_install "$PKG_OUT/watchd-build" "$idir/watchd-$release" "$PKG_OUT/watchd-install" || exit 1
        # Each release's binary differs, as a new release's would: its
        # version in a section that the loader does not read.
        echo "watchd $version-$release" >"$PKG_OUT/release"
        "$VM_GNU-objcopy" --add-section .comment.release="$PKG_OUT/release" \
            "$idir/watchd-$release/usr/lib/watchd/bin/watchd"
        packages_ipk "$idir/watchd-$release" "$(packages_fields watchd "$version-$release" "libc, $depends" "$section" \
            feeds/watchd/watchd)" "$(packages_define "$makefile" Package/watchd/description)" \
            "$(packages_define "$makefile" Package/watchd/conffiles)" \
            "$([ $release = 1 ] && echo "$feed" || echo "$PKG_OUT/next")"
    done
    (cd "$feed" && MKHASH=$PKG_OUT/tools/mkhash bash "$PKG_OUT/tools/scripts/ipkg-make-index.sh" . \
        2>/dev/null >Packages && gzip -9nc Packages >Packages.gz)
    case " $PKG_MANAGERS " in
        *" apk "*)
            if [ -f router/openwrt/apk.sh ]; then
                packages_apk_build
            else
                echo "watchd: packages: apk skipped: no router/openwrt/apk.sh (the host apk that packs .apk files)"
                PKG_MANAGERS=${PKG_MANAGERS/apk/}
            fi
            ;;
    esac
    vm_rom_extra() { packages_rom "$@"; }
}

# The router's root for the packages mode ($1, the copy that becomes the
# squashfs) and the manager PKG_MANAGER: watchd's package files taken out
# again, the engine programs that the firmware ships in watchd's program
# directory, base-files' sysupgrade, and opkg with its configuration and
# the feed, or apk with its configuration, the trusted key, the repositories
# and libc installed as an image build installs it (apk --initdb).
packages_rom() {
    local rom=$1 tools=$PKG_OUT/tools
    rm -rf "$rom/usr/lib/watchd" "$rom/etc/init.d/watchd" "$rom"/etc/rc.d/[SK]*watchd
    install -D -m 0755 tests/programs/beating-asker "$rom/usr/lib/watchd/bin/torvin-dpi-inner"
    install -m 0755 tests/programs/beating-asker "$rom/usr/lib/watchd/bin/helper"
    mkdir -p "$rom/lib/upgrade" "$rom/feed"
    install -m 0755 "$tools/package/base-files/files/sbin/sysupgrade" "$rom/sbin/sysupgrade"
    cp -R "$tools/package/base-files/files/lib/upgrade/." "$rom/lib/upgrade/"
    cp "$tools/package/base-files/files/etc/sysupgrade.conf" "$rom/etc/"
    if [ "$PKG_MANAGER" = opkg ]; then
        install -D -m 0755 "$PKG_OUT/opkg/opkg" "$rom/bin/opkg"
        install -D -m 0644 "$tools/package/system/opkg/files/opkg.conf" "$rom/etc/opkg.conf"
        install -D -m 0644 "$tools/package/system/opkg/files/customfeeds.conf" "$rom/etc/opkg/customfeeds.conf"
        echo "src/gz local file:///feed" >>"$rom/etc/opkg/customfeeds.conf"
        mkdir -p "$rom/usr/lib/opkg"
        cp -R "$PKG_OUT"/feed/. "$rom/feed/"
        cp -R "$PKG_OUT/next" "$rom/feed/next"
    else
        local apk=$PKG_OUT/apk
        install -D -m 0755 "$VM/apk/apk" "$rom/usr/bin/apk"
        mkdir -p "$rom/etc/apk/repositories.d" "$rom/etc/apk/keys" "$rom/lib/apk/db"
        cp "$apk/keys/test.rsa.pub" "$rom/etc/apk/keys/"
        cp -R "$apk" "$rom/feed/apk"
        rm -rf "$rom/feed/apk/keys"
        IPKG_INSTROOT=$rom "$PKG_HOST_APK" --root "$rom" --keys-dir "$apk/keys" --no-logfile --preserve-env \
            add --no-cache --initdb --no-scripts --arch "$PKG_APK_ARCH" --repositories-file /dev/null \
            --repository "file://$apk/r1/packages.adb" libc >"$PKG_OUT/apk-initdb.log" 2>&1 ||
            { cat "$PKG_OUT/apk-initdb.log" >&2; echo "watchd: apk could not install libc into the root" >&2; exit 1; }
        rm -rf "$rom/run"
        tar -xzOf "$PKG_THIRD_PARTY/$PKG_BUILDSYS25.tar.gz" \
            "openwrt-${PKG_BUILDSYS25#openwrt-buildsys-}/package/system/apk/files/customfeeds.list" \
            >"$rom/etc/apk/repositories.d/customfeeds.list"
        echo "/feed/apk/r1/packages.adb" >>"$rom/etc/apk/repositories.d/customfeeds.list"
    fi
}

# The boots (router/host/modes.sh): one per manager, each on fresh flash of
# 32 MiB, so that filling the overlay takes a moment.
packages_boots() { echo "$PKG_MANAGERS"; }
packages_boot() {
    PKG_MANAGER=$1
    BOOT_IMAGE=$VM/data.img BOOT_APPEND="watchd_fs=ubifs watchd_pm=$1" VM_CONSOLE=$VM/console-packages-$1.log
    VM_FLASH_MIB=32 vm_data ubifs "$BOOT_IMAGE"
}

# ---- apk (OpenWrt 25.12's layout). The packages come from the same trees
# as the .ipk files, made as 25.12's include/package-pack.mk makes them with
# `apk mkpkg` (the host apk of router/openwrt/apk.sh): the file list, the
# conffiles and their sha256 in lib/apk/packages/, the post-install,
# post-upgrade and pre-deinstall scripts that call default_postinst and
# default_prerm. Each release has its own repository (apk/r1, r2, r3), its
# index made by `apk mkndx` and signed with a key of the test's own, which
# the router trusts in /etc/apk/keys.
PKG_APK_ARCH=$PKG_ARCH

# One .apk: NAME VERSION DEPENDS ORIGIN DESCRIPTION CONFFILES TREE OUT
packages_apk() {
    local name=$1 version=$2 depends=$3 origin=$4 description=$5 conffiles=$6 tree=$7 out=$8
    local idir=$PKG_OUT/apk-idir/$name adir=$PKG_OUT/apk-adir/$name file
    rm -rf "$idir" "$adir"
    mkdir -p "$idir/lib/apk/packages" "$adir" "$out"
    (cd "$tree" && tar -cf - --exclude=./CONTROL .) | tar -xf - -C "$idir"
    {
        echo "#!/bin/sh"
        echo "[ \"\${IPKG_NO_SCRIPT}\" = \"1\" ] && exit 0"
        echo "[ -s \"\${IPKG_INSTROOT}/lib/functions.sh\" ] || exit 0"
        echo ". \${IPKG_INSTROOT}/lib/functions.sh"
        echo 'export root="${IPKG_INSTROOT}"'
        echo "export pkgname=\"$name\""
        echo "add_group_and_user"
        echo "default_postinst"
    } >"$adir/post-install"
    { echo "#!/bin/sh"; echo 'export PKG_UPGRADE=1'; sed '/^\s*#!/d' "$adir/post-install"; } >"$adir/post-upgrade"
    {
        echo "#!/bin/sh"
        echo "[ -s \"\${IPKG_INSTROOT}/lib/functions.sh\" ] || exit 0"
        echo ". \${IPKG_INSTROOT}/lib/functions.sh"
        echo 'export root="${IPKG_INSTROOT}"'
        echo "export pkgname=\"$name\""
        echo "default_prerm"
    } >"$adir/pre-deinstall"
    (cd "$idir" && find . -type f,l -printf "/%P\n" | sort >"$adir/list" && mv "$adir/list" "lib/apk/packages/$name.list")
    if [ -n "$conffiles" ]; then
        echo "$conffiles" >"$idir/lib/apk/packages/$name.conffiles"
        for file in $conffiles; do
            [ -f "$idir/$file" ] || continue
            echo "$file $("$PKG_OUT/tools/mkhash" sha256 "$idir/$file")" >>"$idir/lib/apk/packages/$name.conffiles_static"
        done
    fi
    "$PKG_HOST_APK" mkpkg --info "name:$name" --info "version:$version" --info "description:$(echo $description)" \
        --info "arch:$PKG_APK_ARCH" --info "license:" --info "origin:$origin" --info "url:" --info "maintainer:" \
        --script "post-install:$adir/post-install" --script "post-upgrade:$adir/post-upgrade" \
        --script "pre-deinstall:$adir/pre-deinstall" --info "depends:$depends" \
        --files "$idir" --output "$out/$name-$version.apk"
}

packages_apk_build() {
    # Not in a condition: the apk's build would run with errexit ignored.
    PKG_HOST_APK=$(. router/openwrt/apk.sh && openwrt_host_apk build-openwrt-sdk/host-apk)
    . router/openwrt/apk-router.sh
    apk_router_build "$VM/apk" "$PKG_THIRD_PARTY"
    local apk=$PKG_OUT/apk idir=$PKG_OUT/idir makefile=packaging/openwrt/watchd/Makefile release version
    rm -rf "$apk"
    mkdir -p "$apk/keys"
    openssl ecparam -name prime256v1 -genkey -noout -out "$apk/keys/test.rsa" 2>/dev/null
    openssl ec -in "$apk/keys/test.rsa" -pubout -out "$apk/keys/test.rsa.pub" 2>/dev/null
    version=$(sed -n 's/^PKG_VERSION:=//p' "$makefile")
    packages_apk libc "$(packages_musl_version)-r1" "" package/libs/toolchain \
        "The C library" "" "$idir/libc" "$apk/r1"
    for release in 1 2 3; do
        packages_apk cJSON "$(readlink "$PKG_OUT/cjson/install/usr/lib/libcjson.so.1" | sed 's/libcjson\.so\.//')-r1" \
            libc feeds/packages/libs/cjson "$(packages_define "$PKG_OUT/cjson.mk" Package/cJSON/description)" "" \
            "$idir/cJSON" "$apk/r$release"
        packages_apk watchd "$version-r$release" "libc cJSON" feeds/watchd/watchd \
            "$(packages_define "$makefile" Package/watchd/description)" \
            "$(packages_define "$makefile" Package/watchd/conffiles)" "$idir/watchd-$release" "$apk/r$release"
        (cd "$apk/r$release" && "$PKG_HOST_APK" mkndx --root "$PWD" --keys-dir "$apk/keys" --allow-untrusted \
            --sign "$apk/keys/test.rsa" --output packages.adb ./*.apk) >/dev/null
    done
}

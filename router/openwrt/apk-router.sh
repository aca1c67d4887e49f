# apk for the emulated router: apk-tools 3.0.5 (the apk of OpenWrt 25.12)
# static against musl for the router's CPU (VM_CC, VM_CROSS: router/host/arch.sh),
# as 25.12's package/system/apk builds it
# for a router (its MESON_ARGS: minimal, static, wget for URLs, no zstd, with
# OpenWrt's patches), on the OpenSSL crypto backend and zlib, both from
# Debian's source packages, built static for the router. (The runtime test's
# apk, router/openwrt/runtime.sh, takes Mbed TLS, as OpenWrt's default
# apk-mbedtls does, which builds in seconds: Debian's 2.28 with
# apk-mbedtls2.patch.) Sourced from bash after scripts/deps.sh, from the
# top of the checkout.
#   apk_router_build OUT THIRD_PARTY   builds OUT/apk unless it is there from
#                      the same sources; OUT/stage holds zlib and libcrypto
apk_router_build() {
    local out=$1 third_party=$2 stem=apk-tools-3.0.5 buildsys=openwrt-buildsys-v25.12.5
    local key
    key=$(cat "$third_party/$stem.tar.gz" "$third_party/$buildsys.tar.gz" | sha256sum | cut -c1-32)
    [ -x "$out/apk" ] || rm -f "$out/.watchd-stamp"
    [ "$(cat "$out/.watchd-stamp" 2>/dev/null)" = "$key" ] && return 0
    need_packages meson ninja-build pkgconf "gcc-${VM_GNU//_/-}" "linux-libc-dev-$VM_DEB-cross" patch
    [ "$VM_TOOLCHAIN" != - ] || need_packages "musl-dev:$VM_DEB"
    mkdir -p "$out/kernel-include"
    local item
    for item in linux asm asm-generic; do
        ln -sfn "/usr/$VM_GNU/include/$item" "$out/kernel-include/$item"
    done
    [ -f "$out/zlib-src/zlib.h" ] || fetch_source zlib "$out/zlib-src"
    build_once "$out/zlib" "$(head -1 "$out/zlib-src/debian/changelog")" "$out/zlib.log" \
        "building Debian's zlib for the router's apk" apk_router_zlib "$out"
    [ -f "$out/openssl-src/Configure" ] || fetch_source openssl "$out/openssl-src"
    build_once "$out/openssl" "$(head -1 "$out/openssl-src/debian/changelog") $(declare -f apk_router_openssl |
        sha256sum | cut -c1-16)" "$out/openssl.log" \
        "building Debian's OpenSSL (libcrypto, static) for the router's apk" apk_router_openssl "$out"
    build_once "$out" "$key" "$out/apk.log" "building apk ($stem) for the router" \
        apk_router_apk "$out" "$third_party" "$stem" "$buildsys"
}

# The C compiler for the router's apk and its libraries, in the folder $1.
apk_router_cc() {
    echo "$VM_CC -isystem $PWD/$1/kernel-include"
}

# zlib from $1/zlib-src, static, into $1/stage; its stamp in $1/zlib.
apk_router_zlib() {
    local cc
    cc=$(apk_router_cc "$1")
    (cd "$1/zlib-src" && make distclean >/dev/null 2>&1 || true)
    (cd "$1/zlib-src" && CC=$cc CFLAGS=-Os ./configure --static --prefix="$PWD/../stage" &&
        make -j 2 libz.a && make install)
}

# libcrypto from $1/openssl-src, static, into $1/stage; its stamp in $1/openssl.
apk_router_openssl() {
    local cc
    cc=$(apk_router_cc "$1")
    local target=linux-aarch64 flags=()
    case "$VM_KARCH" in
        arm) target=linux-armv4 ;;
        # 32-bit MIPS has no 64-bit atomics: OpenSSL takes its lock where
        # they are not lock-free, but calls libatomic's in the same function,
        # which the stand-in toolchain does not have (OpenWrt's links it).
        mips) target=linux-mips32 flags=(-DBROKEN_CLANG_ATOMICS) ;;
    esac
    (cd "$1/openssl-src" && ./Configure "$target" no-shared no-tests no-engine no-dso no-async \
        no-afalgeng no-module --prefix="$PWD/../stage" --libdir=lib CC="$cc" -Os "${flags[@]}" &&
        make -j 2 build_libs && make install_dev)
}

# apk ($3) from the tarballs in $2 with OpenWrt's patches of release tree $4,
# against $1/stage, into $1/apk.
apk_router_apk() {
    local out=$1 third_party=$2 stem=$3 buildsys=$4 stage=$1/stage fix
    rm -rf "$out/$stem" "$out/obj" "$out/patches"
    tar -xzf "$third_party/$stem.tar.gz" -C "$out"
    tar -xzf "$third_party/$buildsys.tar.gz" -C "$out" --strip-components=4 \
        "openwrt-${buildsys#openwrt-buildsys-}/package/system/apk/patches"
    for fix in "$out"/patches/*.patch; do
        patch -s -d "$out/$stem" -p1 <"$fix"
    done
    cat >"$out/cross.ini" <<CROSS
[binaries]
c = ['$VM_CC', '-isystem', '$PWD/$out/kernel-include']
ar = '${VM_CROSS}ar'
strip = '${VM_CROSS}strip'
pkgconfig = 'pkg-config'
[properties]
pkg_config_libdir = '$PWD/$stage/lib/pkgconfig'
[host_machine]
system = 'linux'
cpu_family = '$([ "$VM_KARCH" = arm ] && echo arm || echo "$VM_ARCH")'
cpu = '$VM_QEMU_CPU'
endian = '$([ "$VM_ARCH" = mips ] && echo big || echo little)'
CROSS
    VERSION=3.0.5 meson setup "$out/obj" "$out/$stem" --cross-file "$out/cross.ini" --buildtype=minsize \
        -Ddocs=disabled -Dhelp=disabled -Dlua=disabled -Ddefault_library=static -Durl_backend=wget \
        -Dzstd=disabled -Dpython=disabled -Dtests=disabled -Dcrypto_backend=openssl -Dminimal=true \
        -Dc_link_args="-static -Wl,-z,max-page-size=4096"
    ninja -C "$out/obj" -j 2 src/apk
    "${VM_CROSS}strip" -o "$out/apk" "$out/obj/src/apk"
    rm -rf "${out:?}/$stem" "$out/obj"
}

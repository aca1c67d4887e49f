# apk for the emulated router: apk-tools 3.0.5 (the apk of OpenWrt 25.12)
# static for AArch64 against musl, as 25.12's package/system/apk builds it
# for a router (its MESON_ARGS: minimal, static, wget for URLs, no zstd, with
# OpenWrt's patches), on the OpenSSL crypto backend (Debian's mbedtls 2.28 is
# too old for apk-tools 3) and zlib, both from Debian's source packages, built
# static for the router. Sourced from bash after scripts/deps.sh, from the
# top of the checkout.
#   apk_router_build OUT THIRD_PARTY   builds OUT/apk unless it is there from
#                      the same sources; OUT/stage holds zlib and libcrypto
apk_router_build() {
    local out=$1 third_party=$2 stem=apk-tools-3.0.5 buildsys=openwrt-buildsys-v25.12.5
    local stage=$out/stage key
    key=$(cat "$third_party/$stem.tar.gz" "$third_party/$buildsys.tar.gz" | sha256sum | cut -c1-32)
    [ -x "$out/apk" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$key" ] && return 0
    need_packages meson ninja-build pkgconf gcc-aarch64-linux-gnu musl-dev:arm64 linux-libc-dev-arm64-cross patch
    mkdir -p "$out/kernel-include"
    local item
    for item in linux asm asm-generic; do
        ln -sfn "/usr/aarch64-linux-gnu/include/$item" "$out/kernel-include/$item"
    done
    local cc="aarch64-linux-musl-gcc -isystem $PWD/$out/kernel-include"

    if [ ! -f "$stage/lib/libz.a" ]; then
        echo "watchd: building Debian's zlib for the router's apk"
        [ -f "$out/zlib/zlib.h" ] || fetch_source zlib "$out/zlib"
        (cd "$out/zlib" && CC=$cc CFLAGS=-Os ./configure --static --prefix="$PWD/../stage" &&
            make -j 2 libz.a && make install) >"$out/zlib.log" 2>&1 ||
            { tail -n 20 "$out/zlib.log" >&2; echo "watchd: zlib did not build" >&2; exit 1; }
    fi
    if [ ! -f "$stage/lib/libcrypto.a" ]; then
        echo "watchd: building Debian's OpenSSL (libcrypto, static) for the router's apk"
        [ -f "$out/openssl/Configure" ] || fetch_source openssl "$out/openssl"
        (cd "$out/openssl" && ./Configure linux-aarch64 no-shared no-tests no-engine no-dso no-async \
            no-afalgeng no-module --prefix="$PWD/../stage" --libdir=lib CC="$cc" -Os &&
            make -j 2 build_libs && make install_dev) >"$out/openssl.log" 2>&1 ||
            { tail -n 20 "$out/openssl.log" >&2; echo "watchd: OpenSSL did not build" >&2; exit 1; }
    fi

    echo "watchd: building apk ($stem) for the router"
    rm -rf "$out/$stem" "$out/obj" "$out/patches"
    tar -xzf "$third_party/$stem.tar.gz" -C "$out"
    tar -xzf "$third_party/$buildsys.tar.gz" -C "$out" --strip-components=4 \
        "openwrt-${buildsys#openwrt-buildsys-}/package/system/apk/patches"
    local fix
    for fix in "$out"/patches/*.patch; do
        patch -s -d "$out/$stem" -p1 <"$fix" || { echo "watchd: $fix does not apply" >&2; exit 1; }
    done
    cat >"$out/cross.ini" <<CROSS
[binaries]
c = ['aarch64-linux-musl-gcc', '-isystem', '$PWD/$out/kernel-include']
ar = 'aarch64-linux-gnu-ar'
strip = 'aarch64-linux-gnu-strip'
pkgconfig = 'pkg-config'
[properties]
pkg_config_libdir = '$PWD/$stage/lib/pkgconfig'
[host_machine]
system = 'linux'
cpu_family = 'aarch64'
cpu = 'cortex-a53'
endian = 'little'
CROSS
    { VERSION=3.0.5 meson setup "$out/obj" "$out/$stem" --cross-file "$out/cross.ini" --buildtype=minsize \
        -Ddocs=disabled -Dhelp=disabled -Dlua=disabled -Ddefault_library=static -Durl_backend=wget \
        -Dzstd=disabled -Dpython=disabled -Dtests=disabled -Dcrypto_backend=openssl -Dminimal=true \
        -Dc_link_args="-static -Wl,-z,max-page-size=4096" &&
        ninja -C "$out/obj" -j 2 src/apk; } >"$out/apk.log" 2>&1 ||
        { tail -n 30 "$out/apk.log" >&2; echo "watchd: apk for the router did not build; see $out/apk.log" >&2; exit 1; }
    aarch64-linux-gnu-strip -o "$out/apk" "$out/obj/src/apk"
    rm -rf "$out/$stem" "$out/obj"
    echo "$key" >"$out/stamp"
}

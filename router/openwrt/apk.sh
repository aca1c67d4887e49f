# apk-tools 3.0.5 for this machine: the `apk` with which OpenWrt 25.12 packs
# its .apk packages (`apk mkpkg`) and which installs them. Sourced from bash.
#   openwrt_host_apk DEST
#       builds apk from ../shared/third-party/apk-tools-3.0.5.tar.gz (or
#       $WATCHD_THIRD_PARTY) into DEST/bin/apk unless it is there from the
#       same tarball, with OpenWrt's host options (its package/system/apk
#       recipe): static libapk, wget for URLs, no zstd, no help, and the
#       OpenSSL crypto backend (Debian's mbedtls 2.28 is too old for
#       apk-tools 3). Needs meson, ninja, OpenSSL's and zlib's headers and the
#       kernel's linux/magic.h, which it installs (scripts/deps.sh). Prints
#       DEST/bin/apk; status 3 with a line on standard error when the tarball
#       is missing, 1 when the build fails (its log is DEST/apk-build.log).

openwrt_host_apk() {
    local dest=$1 stem=apk-tools-3.0.5
    local tarball=${WATCHD_THIRD_PARTY:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/../shared/third-party}/$stem.tar.gz
    local key obj log
    if [ ! -f "$tarball" ]; then
        echo "watchd: $tarball is missing: apk-tools at tag v3.0.5 (b5a31c0) of" \
            "https://gitlab.alpinelinux.org/alpine/apk-tools.git (git archive --prefix=$stem/)" >&2
        return 3
    fi
    mkdir -p "$dest"
    dest=$(cd "$dest" && pwd)
    key=$(sha256sum "$tarball" | cut -c1-32)
    if [ -x "$dest/bin/apk" ] && [ "$(cat "$dest/apk.stamp" 2>/dev/null)" = "$key" ]; then
        echo "$dest/bin/apk"
        return 0
    fi
    (. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/deps.sh" &&
        need_packages meson ninja-build pkgconf libssl-dev zlib1g-dev linux-libc-dev gcc) || return 1
    obj=$dest/apk-obj
    log=$dest/apk-build.log
    rm -rf "$dest/$stem" "$obj" "$dest/bin/apk" "$dest/apk.stamp"
    tar -xzf "$tarball" -C "$dest"
    if ! {
        meson setup "$obj" "$dest/$stem" --buildtype=release -Ddocs=disabled -Dhelp=disabled \
            -Dlua=disabled -Ddefault_library=static -Durl_backend=wget -Dzstd=disabled \
            -Dpython=disabled -Dtests=disabled -Dcrypto_backend=openssl &&
            ninja -C "$obj" -j2 src/apk
    } >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "watchd: building apk-tools failed; the whole log is $log" >&2
        return 1
    fi
    install -D -m 0755 "$obj/src/apk" "$dest/bin/apk"
    rm -rf "$dest/$stem" "$obj"
    echo "$key" >"$dest/apk.stamp"
    echo "$dest/bin/apk"
}

# apk-tools 3.0.5 for this machine: the `apk` with which OpenWrt 25.12 packs
# its .apk packages (`apk mkpkg`) and which installs them. Sourced from bash;
# sources scripts/deps.sh.
#   openwrt_host_apk DEST
#       builds apk from ../shared/third-party/apk-tools-3.0.5.tar.gz (or
#       $WATCHD_THIRD_PARTY) into DEST/bin/apk unless it is there from the
#       same tarball (build_once), with OpenWrt's host options (its
#       package/system/apk recipe): static libapk, wget for URLs, no zstd, no
#       help, and the OpenSSL crypto backend of this machine's libssl-dev (apk's
#       Mbed TLS 2 code needs apk-mbedtls2.patch). Needs meson, ninja, OpenSSL's and zlib's headers and
#       the kernel's linux/magic.h, which it installs (apt-get's lines go to
#       the build's log). Prints DEST/bin/apk alone on standard output, to be
#       read back with $(...); what it says while it works goes to standard
#       error. Status 3 with a line on standard error when the tarball is
#       missing, 1 when the build fails (its log is DEST/apk-build.log).

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/deps.sh"

# The build behind openwrt_host_apk, in DEST from TARBALL.
openwrt_host_apk_build() {
    local dest=$1 tarball=$2 stem=apk-tools-3.0.5 obj=$1/apk-obj
    (need_packages meson ninja-build pkgconf libssl-dev zlib1g-dev linux-libc-dev gcc) &&
        rm -rf "${dest:?}/$stem" "$obj" "${dest:?}/bin" &&
        tar -xzf "$tarball" -C "$dest" &&
        meson setup "$obj" "$dest/$stem" --buildtype=release -Ddocs=disabled -Dhelp=disabled \
            -Dlua=disabled -Ddefault_library=static -Durl_backend=wget -Dzstd=disabled \
            -Dpython=disabled -Dtests=disabled -Dcrypto_backend=openssl &&
        ninja -C "$obj" -j2 src/apk &&
        install -D -m 0755 "$obj/src/apk" "$dest/bin/apk" &&
        rm -rf "${dest:?}/$stem" "$obj"
}

openwrt_host_apk() {
    local dest=$1 stem=apk-tools-3.0.5
    local tarball=${WATCHD_THIRD_PARTY:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/../shared/third-party}/$stem.tar.gz
    local key status
    if [ ! -f "$tarball" ]; then
        echo "watchd: $tarball is missing: apk-tools at tag v3.0.5 (b5a31c0) of" \
            "https://gitlab.alpinelinux.org/alpine/apk-tools.git (git archive --prefix=$stem/)" >&2
        return 3
    fi
    mkdir -p "$dest"
    dest=$(cd "$dest" && pwd)
    key=$(sha256sum "$tarball" | cut -c1-32)
    # A command of its own (build_once refuses conditions); inside $(...)
    # errexit is off, so its status is looked at here.
    build_once "$dest" "$key" "$dest/apk-build.log" "building $stem for this machine (log: $dest/apk-build.log)" \
        openwrt_host_apk_build "$dest" "$tarball"
    status=$?
    [ "$status" = 0 ] || return "$status"
    echo "$dest/bin/apk"
}

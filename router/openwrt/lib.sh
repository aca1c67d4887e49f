# OpenWrt's service manager in a root of ours, shared by the procd tests on
# this machine (tests/openwrt/procd_test.sh) and the emulated router
# (scripts/vm). Sourced from bash; the top of the checkout is $OPENWRT_TOP.
#   openwrt_layout STAGING FILES ROOT
#       OpenWrt's programs from STAGING (scripts/openwrt-build's install
#       prefix) where a router has them, and its shell side from FILES (the
#       package/ folder of OpenWrt's tree): rc.common, functions.sh,
#       procd.sh, jshn.sh, uci.sh, the log service, the inittab without the
#       console login, a system config
#   openwrt_package_install BUILD ROOT PKG
#       watchd into ROOT as its OpenWrt package installs it: the source's own
#       install from the CMake build BUILD into PKG (PKG_INSTALL_DIR) with
#       the package's prefix, then the Package/watchd/install recipe of
#       packaging/openwrt/watchd/Makefile, with OpenWrt's meanings of its
#       macros. Fails (status 1, a line on standard error) when the recipe
#       leaves out what the source installs or uses what this cannot give.

openwrt_layout() {
    local staging=$1 files=$2 root=$3 b
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib,lib/functions,lib/config,etc/init.d,etc/rc.d,etc/config} \
        "$root"/{usr/share/libubox,proc,sys,dev,tmp,root,overlay}
    ln -sfn tmp "$root/var"
    for b in procd ubusd logd logread validate_data; do cp "$staging/sbin/$b" "$root/sbin/"; done
    cp "$staging/bin/ubus" "$root/bin/"
    cp "$staging/bin/uci" "$root/sbin/"
    cp "$staging/bin/jshn" "$root/usr/bin/"
    cp "$staging/bin/jsonpath" "$root/usr/bin/jsonfilter"
    cp "$staging/bin/usign" "$root/usr/bin/"
    cp "$staging/share/libubox/jshn.sh" "$root/usr/share/libubox/"

    local base=$files/base-files/files
    cp "$base/etc/rc.common" "$base/etc/passwd" "$base/etc/group" "$root/etc/"
    cp "$base/lib/functions.sh" "$root/lib/"
    cp "$base"/lib/functions/*.sh "$root/lib/functions/"
    cp "$files/system/procd/files/procd.sh" "$root/lib/functions/"
    cp "$files/system/uci/files/lib/config/uci.sh" "$root/lib/config/"
    cp "$files/system/ubox/files/log.init" "$root/etc/init.d/log"
    chmod 0755 "$root/etc/init.d/log"
    # The router's inittab without the console login.
    grep -v askconsole "$base/etc/inittab" >"$root/etc/inittab"
    printf "config system\n\toption hostname 'OpenWrt'\n" >"$root/etc/config/system"
}

openwrt_package_install() {
    local build=$1 root=$2 pkg=$3
    local package=$OPENWRT_TOP/packaging/openwrt/watchd
    local want_dir have_dir recipe q_root q_pkg line missed
    want_dir=$(sed -n 's/.*-DWATCHD_INSTALL_DIR=\([^ ]*\).*/\1/p' "$package/Makefile")
    have_dir=$(sed -n 's/^WATCHD_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
    if [ "${want_dir:-lib/watchd}" != "$have_dir" ]; then
        echo "watchd: the package installs below ${want_dir:-lib/watchd}, $build below $have_dir" >&2
        return 1
    fi
    rm -rf "$pkg"
    mkdir -p "$pkg"
    # The recipe runs in the package's directory: absolute paths.
    root=$(cd "$root" && pwd)
    pkg=$(cd "$pkg" && pwd)
    DESTDIR=$pkg cmake --install "$build" --prefix /usr >/dev/null || return 1
    recipe=$(sed -n '/^define Package\/watchd\/install$/,/^endef$/p' "$package/Makefile" |
        sed -e '1d' -e '$d' -e ':a' -e '/\\$/N' -e 's/\\\n[[:space:]]*/ /' -e 'ta')
    [ -n "$recipe" ] || { echo "watchd: no Package/watchd/install in $package/Makefile" >&2; return 1; }
    q_root=$(printf '%q' "$root")
    q_pkg=$(printf '%q' "$pkg")
    while IFS= read -r line; do
        line=${line#"${line%%[![:space:]]*}"}
        [ -n "$line" ] || continue
        line=${line//'$(INSTALL_DIR)'/install -d -m0755}
        line=${line//'$(INSTALL_BIN)'/install -m0755}
        line=${line//'$(INSTALL_CONF)'/install -m0600}
        line=${line//'$(INSTALL_DATA)'/install -m0644}
        line=${line//'$(CP)'/cp -fpR}
        line=${line//'$(1)'/$q_root}
        line=${line//'$(PKG_INSTALL_DIR)'/$q_pkg}
        case "$line" in
            *'$('*) echo "watchd: the install recipe uses what cannot be given here: $line" >&2; return 1 ;;
        esac
        (cd "$package" && eval "$line") || return 1
    done <<<"$recipe"
    # The recipe leaves out nothing that the source's own install lays out.
    missed=$(cd "$pkg/usr" && find . -mindepth 1 | while read -r f; do
        [ -e "$root/usr/$f" ] || echo "/usr/${f#./}"
    done)
    if [ -n "$missed" ]; then
        echo "watchd: the package recipe does not install: $missed" >&2
        return 1
    fi
    [ -x "$root/etc/init.d/watchd" ] && [ -x "$root/usr/lib/watchd/bin/watchd" ] || {
        echo "watchd: the package does not install an executable watchd and init script" >&2
        return 1
    }
}

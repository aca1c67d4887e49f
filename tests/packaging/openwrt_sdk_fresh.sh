#!/usr/bin/env bash
# scripts/openwrt-sdk on a machine that never ran it, and after runs killed
# halfway: removes the Debian packages that only it installs (meson, which
# the host apk's build needs, among them) and build-openwrt-sdk/, then starts
# the command and kills it at each point of the table below (its whole
# process group, with SIGKILL), checking that the piece it was making has no
# stamp; the last run must pass and leave the SDK's apk an executable. Needs
# root and ../shared/third-party (or $WATCHD_THIRD_PARTY); not in CI (74 s
# here for 25.12.5 at a load of 3, reinstalls included; several times that
# when both cores are busy).
#   tests/packaging/openwrt_sdk_fresh.sh [RELEASE [ARCH]]
#                           25.12.5 and aarch64_generic unless given
# Every run is bounded by $WATCHD_SDK_RUN_TIMEOUT seconds (3600).
set -euo pipefail
cd "$(dirname "$0")/../.."
release=${1:-25.12.5}
arch=${2:-aarch64_generic}
out=$PWD/build-openwrt-sdk
limit=${WATCHD_SDK_RUN_TIMEOUT:-3600}
. scripts/deps.sh
need_root "removes and installs Debian packages: run as root"

# Where a run is killed: what it is making then, the file whose appearance
# says so, the piece whose stamp must then be missing. 24.10 has no host apk.
kills=(
    "the tree's kconfig|$out/src-$release/.config|$out/src-$release"
    "the SDK's layout|$out/$release/$arch/staging_dir/host/bin|$out/$release/$arch"
)
[ "${release%%.*}" -lt 25 ] ||
    kills=("the host apk's build|$out/host-apk/apk-obj/build.ninja|$out/host-apk" "${kills[@]}")

run=
log=$(mktemp)
stop_run() {
    # Only the group this script started: its leader is still that run.
    if [ -n "$run" ] && [ "$run" -gt 1 ] && [ "$(ps -o pgid= -p "$run" 2>/dev/null | tr -d ' ')" = "$run" ]; then
        kill -KILL -- "-$run" 2>/dev/null || true
        wait "$run" 2>/dev/null || true
    fi
    run=
}
trap 'stop_run; rm -f "$log"' EXIT
# The run reached the file $sign, or ended.
reached() { [ -e "$sign" ] || ! kill -0 "$run" 2>/dev/null; }

# Packages that no other package on this machine needs: removed, and
# scripts/openwrt-sdk must install them again.
gone=()
for pkg in meson patchelf quilt libdeflate-tools; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || continue
    if apt-get -s remove "$pkg" | grep '^Remv' | grep -v "^Remv $pkg " >/dev/null; then continue; fi
    gone+=("$pkg")
done
[ ${#gone[@]} -eq 0 ] || apt-get remove -y -qq "${gone[@]}" >&2
echo "watchd: removed ${gone[*]:-nothing} and $out"
rm -rf "$out"

start=$SECONDS
for row in "${kills[@]}"; do
    IFS='|' read -r what sign piece <<<"$row"
    t=$SECONDS
    setsid scripts/openwrt-sdk "$release" "$arch" >"$log" 2>&1 &
    run=$!
    if ! wait_until "$limit" reached; then
        echo "watchd: FAILED: waited $limit s for $sign: the run had not reached $what" >&2
        exit 1
    fi
    if ! [ -e "$sign" ]; then
        tail -n 20 "$log" >&2
        echo "watchd: FAILED: the run ended after $((SECONDS - t)) s, before $what ($sign)" >&2
        exit 1
    fi
    stop_run
    if [ -e "$piece/.watchd-stamp" ]; then
        echo "watchd: FAILED: killed during $what, $piece still has a stamp" >&2
        exit 1
    fi
    echo "ok: killed during $what after $((SECONDS - t)) s, no stamp in $piece"
done
t=$SECONDS
if ! timeout -s KILL "$limit" scripts/openwrt-sdk "$release" "$arch"; then
    echo "watchd: FAILED: scripts/openwrt-sdk $release $arch after the killed runs" >&2
    exit 1
fi
apk=$out/$release/$arch/staging_dir/host/bin/apk
if [ "${release%%.*}" -ge 25 ] && ! [ -x "$apk" ]; then
    echo "watchd: FAILED: $apk is not an executable: $(readlink "$apk" | head -c 200)" >&2
    exit 1
fi
echo "ok: scripts/openwrt-sdk $release passed after the killed runs in $((SECONDS - t)) s"
echo "watchd: openwrt_sdk_fresh $release passed in $((SECONDS - start)) s"

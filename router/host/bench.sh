# The benchmark on the emulated router, the host's side of scripts/bench --vm
# (router/guest/modes/bench is the guest's): runit and s6 built for the router,
# BusyBox's runit applets, the program disk, one boot, the table. Sourced
# after router/host/lib.sh.

# runit and s6 themselves, for the router's table: their sources are kept in
# ../shared/third-party; they are built once into $VM/peers, static for the
# router's CPU against musl with 4 KiB pages, as watchd is (vm_cc's
# compiler; BENCH_QEMU runs what their builds run to learn the system).
third_party=../shared/third-party

runit_source=$third_party/runit-void-2b8000f.tar.gz
skalibs_source=$third_party/skalibs-2.15.1.0.tar.gz
s6_source=$third_party/s6-2.15.0.0.tar.gz

# runit 2.1.2 as Void Linux keeps it: runsvdir and runsv.
build_runit() {
    local out=$VM/peers/runit
    [ -x "$out/runsvdir" ] && [ -x "$out/runsv" ] && return 0
    local tarball=$runit_source
    local work=$VM/peers/runit-build
    rm -rf "$work" "$out"
    mkdir -p "$work/tools" "$out"
    tar -xzf "$tarball" -C "$work"
    local src=$work/runit-2b8000f/src
    echo "$VM_CC -Os -Wall" >"$src/conf-cc"
    echo "$VM_CC -static -s -Wl,-z,max-page-size=4096" >"$src/conf-ld"
    # Its build runs some of the test programs it compiles, to learn what the
    # system has: run them under qemu-user. Its archives need the router's
    # ar and ranlib, which it calls by those names.
    sed -i "s|^  \\*r\\*) \\./\\\$2 |  *r*) $BENCH_QEMU ./\$2 |" "$src/choose.sh"
    sed -i "s|^\t\\./chkshsgr |\t$BENCH_QEMU ./chkshsgr |" "$src/Makefile"
    grep -qF "$BENCH_QEMU ./\$2" "$src/choose.sh" && grep -qF "$BENCH_QEMU ./chkshsgr" "$src/Makefile" ||
        { echo "watchd: runit's build scripts are not as expected" >&2; exit 1; }
    ln -s "$(command -v "${VM_CROSS}ar")" "$work/tools/ar"
    ln -s "$(command -v "${VM_CROSS}ranlib")" "$work/tools/ranlib"
    PATH="$(cd "$work/tools" && pwd):$PATH" make -C "$src" sysdeps runsvdir runsv >"$work/build.log" 2>&1 ||
        { echo "watchd: runit did not build; see $work/build.log" >&2; exit 1; }
    # poll() is what the router has; select() here would mean the tests did not run.
    grep -q IOPAUSE_POLL "$src/iopause.h" ||
        { echo "watchd: runit's system tests did not run under $BENCH_QEMU" >&2; exit 1; }
    cp "$src/runsvdir" "$src/runsv" "$out/"
}

# s6: s6-svscan and s6-supervise, on skalibs, without execline (the run
# scripts are shell scripts) and, as watchd, without position-independent
# code.
build_s6() {
    local out=$VM/peers/s6
    [ -x "$out/s6-svscan" ] && [ -x "$out/s6-supervise" ] && return 0
    local skalibs=$skalibs_source s6=$s6_source
    local work=$VM/peers/s6-build
    rm -rf "$work" "$out"
    mkdir -p "$work/stage" "$out"
    tar -xzf "$skalibs" -C "$work"
    tar -xzf "$s6" -C "$work"
    local stage
    stage=$(cd "$work/stage" && pwd)
    local tools=(AR="${VM_CROSS}ar" RANLIB="${VM_CROSS}ranlib" STRIP="${VM_CROSS}strip")
    local triplet=${VM_GNU%%-*}-linux-musl
    # The answers a cross build must give skalibs by hand, true of the router.
    # (Left of ||, the subshell does not stop at a failure by itself: hence &&.)
    (
        export CC=$VM_CC CFLAGS=-Os LDFLAGS=-Wl,-z,max-page-size=4096 &&
        cd "$work/skalibs-2.15.1.0" &&
        ./configure --target="$triplet" --prefix=/ --disable-shared --disable-all-pic \
            --enable-static-libc \
            --with-sysdep-devurandom=yes --with-sysdep-posixspawnearlyreturn=no \
            --with-sysdep-procselfexe=/proc/self/exe --with-sysdep-selectinfinite=yes &&
        make -j "$(nproc)" "${tools[@]}" &&
        make install DESTDIR="$stage" "${tools[@]}" &&
        cd ../s6-2.15.0.0 &&
        ./configure --target="$triplet" --prefix=/ --disable-shared --disable-all-pic \
            --enable-static-libc \
            --disable-execline --with-sysdeps="$stage/lib/skalibs/sysdeps" \
            --with-include="$stage/include" --with-lib="$stage/lib" &&
        make "${tools[@]}" s6-svscan s6-supervise
    ) >"$work/build.log" 2>&1 || { echo "watchd: s6 did not build; see $work/build.log" >&2; exit 1; }
    "${VM_CROSS}strip" -o "$out/s6-svscan" "$work/s6-2.15.0.0/s6-svscan"
    "${VM_CROSS}strip" -o "$out/s6-supervise" "$work/s6-2.15.0.0/s6-supervise"
}

# The table of scripts/bench --vm: builds every peer, lays out the program
# disk, boots the router once (router/guest/modes/bench measures) and prints the
# table, also left in build-vm/bench.md.
bench_vm() {
    need_packages make bzip2 qemu-user
    vm_build
    BENCH_QEMU=qemu-aarch64
    if [ "$VM_TOOLCHAIN" != - ]; then
        BENCH_QEMU=$(. router/openwrt/targets.sh && target_row "$VM_TOOLCHAIN" && echo "${t_qemu/:/ -cpu }")
    fi
    bench_build_peers
    bench_layout
    vm_progs progs_bench
    vm_data ext4 "$VM/data.img"
    vm_qemu bench "$VM/data.img"
    echo "watchd: benchmark on the emulated router, $(date -u '+%Y-%m-%d %H:%M UTC'); about six minutes"
    if ! qemu_run "${WATCHD_VM_TIMEOUT:-900}" >/dev/null 2>&1; then
        echo "watchd: the VM did not finish within ${WATCHD_VM_TIMEOUT:-900} s; its console is in $VM_CONSOLE" >&2
        exit 1
    fi
    figures=$(sed -n 's/.*watchd-vm: bench: //p' "$VM_CONSOLE" | tr -d '\r')
    if ! echo "$figures" | grep -qx done || echo "$figures" | grep -q '^error'; then
        echo "$figures" >&2
        echo "watchd: the benchmark did not finish; its console is in $VM_CONSOLE" >&2
        exit 1
    fi
    echo "$figures" | bench_table "$(sed -n 's/.*kernel \([^ ]*\).*/\1/p' "$VM_CONSOLE" | head -1)" | tee "$VM/bench.md"
}

# BusyBox's runit applets into $src, runit and s6 when their sources are
# here (or were built before), the bench programs; the peers into $peers.
bench_build_peers() {
    # runsvdir and runsv alone, from Debian's BusyBox source, static against
    # musl with 4 KiB pages as watchd is built; with large files, as musl's
    # off_t is 64-bit everywhere (on a 32-bit CPU BusyBox stops its build
    # otherwise).
    src=$VM/busybox-src
    [ -f "$src/Makefile" ] || fetch_source busybox "$src"
    make -s -C "$src" allnoconfig >/dev/null
    sed -i -e 's/^# CONFIG_\(STATIC\|RUNSV\|RUNSVDIR\|SH_IS_NONE\|LFS\) is not set/CONFIG_\1=y/' \
        -e 's/^CONFIG_\(SH_IS_ASH\|SHELL_ASH\)=y/# CONFIG_\1 is not set/' "$src/.config"
    { yes '' || true; } | make -s -C "$src" oldconfig >/dev/null 2>&1
    make -s -C "$src" -j "$(nproc)" CROSS_COMPILE="$VM_CROSS" CC="$VM_CC" \
        EXTRA_LDFLAGS=-Wl,-z,max-page-size=4096 busybox >/dev/null 2>&1 ||
        { echo "watchd: BusyBox's runit applets did not build" >&2; exit 1; }
    cmake --build "$VM/tests" --target benchprog bench_stamp >/dev/null

    # runit and s6 themselves, when their sources are kept here (or were
    # built before).
    peers=
    if [ -f "$runit_source" ] || [ -x "$VM/peers/runit/runsv" ]; then
        build_runit
        peers="$peers runit"
    else
        echo "watchd: runit's source is not in $third_party; upstream keeps it at" \
            "https://github.com/void-linux/runit (commit 2b8000f). Its column is left out."
    fi
    if { [ -f "$skalibs_source" ] && [ -f "$s6_source" ]; } || [ -x "$VM/peers/s6/s6-supervise" ]; then
        build_s6
        peers="$peers s6"
    else
        echo "watchd: s6's or skalibs' source is not in $third_party; upstream keeps them at" \
            "https://github.com/skarnet/s6 (tag v2.15.0.0) and https://github.com/skarnet/skalibs" \
            "(tag v2.15.1.0). Their column is left out."
    fi
}

# The program disk's tree in build-vm/bench: every supervisor, one program
# under every name and watchd's two configs.
bench_layout() {
    bench=$VM/bench
    rm -rf "$bench"
    mkdir -p "$bench"/{progs,busybox/bin,w4/bin,w4/data,w1/bin,w1/data}
    cp "$src/busybox" "$bench/busybox/bin/busybox"
    ln -s busybox "$bench/busybox/bin/runsvdir"
    ln -s busybox "$bench/busybox/bin/runsv"
    names="w1 w2 w3 w4 x1 r1 r2 r3 r4"
    case "$peers" in *runit*)
        mkdir -p "$bench/runit/bin"
        cp "$VM/peers/runit/runsvdir" "$VM/peers/runit/runsv" "$bench/runit/bin/"
        names="$names v1 v2 v3 v4" ;;
    esac
    case "$peers" in *s6*)
        mkdir -p "$bench/s6/bin"
        cp "$VM/peers/s6/s6-svscan" "$VM/peers/s6/s6-supervise" "$bench/s6/bin/"
        names="$names s1 s2 s3 s4" ;;
    esac
    "$VM_CC" -static -Os -Wl,-z,max-page-size=4096 -s -o "$bench/floor" tests/bench/floor.c
    "${VM_CROSS}strip" -o "$bench/progs/benchprog" "$VM/tests/benchprog"
    cp "$VM/tests/bench_stamp" "$bench/progs/bench_stamp"
    # One program under every name: its code is shared alike by all.
    for name in $names; do
        ln "$bench/progs/benchprog" "$bench/progs/$name"
    done
    for name in w1 w2 w3 w4; do ln "$bench/progs/benchprog" "$bench/w4/bin/$name"; done
    ln "$bench/progs/benchprog" "$bench/w1/bin/x1"
    # The plugin w1 asks w4's watchd to install, last: the four programs (one
    # file, three hard links) and 200 kB of plugin data.
    mkdir -p "$VM/plugin"
    rm -f "$VM/plugin"/*
    cp "$bench/progs/benchprog" "$VM/plugin/w1"
    for name in w2 w3 w4; do ln "$VM/plugin/w1" "$VM/plugin/$name"; done
    head -c 204800 /dev/urandom >"$VM/plugin/plugin.bin"
    tar -czf "$bench/plugin.tgz" -C "$VM/plugin" w1 w2 w3 w4 plugin.bin
    cp "build-$VM_TARGET/watchd" "$bench/w4/bin/watchd"
    cp "build-$VM_TARGET/watchd" "$bench/w1/bin/watchd-w"
    vm_watch_config "$bench/w4/bin" '{"base":"w1"},{"base":"w2"},{"base":"w3"},{"base":"w4"}'
    vm_watch_config "$bench/w1/bin" '{"base":"x1","excheck":true}'
}

# The program disk: what bench_layout laid out.
progs_bench() { cp -a "$VM/bench/." "$1/"; }

# The table from the guest's figures on standard input; $1 names the kernel.
bench_table() {
    awk -v kernel="$1" -v qemu="${VM_QEMU_SYSTEM[*]}" -v sets="watchd$peers busybox floor" -f router/host/bench-table.awk
}

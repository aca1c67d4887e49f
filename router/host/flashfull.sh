# The host's half of scripts/vm --flashfull, sourced by scripts/vm after
# router/host/lib.sh: for each file system in WATCHD_VM_FS (default "ubifs
# jffs2"), the router on a small flash (WATCHD_FLASHFULL_MIB, default 16 MiB
# of NAND for ubifs, 4 MiB of NOR for jffs2), so that filling its overlay
# takes seconds, runs router/guest/flashfull; the run passes when the guest
# says so for each. The consoles are kept in build-vm/console-flashfull-<fs>.log.

# The program directory of the mode: watchd, the asker, the packages it asks
# for, and the test build with its programs for the hour of supervision.
flashfull_progs() {
    local progs=$VM/progs
    vm_progs flashfull
    rm -f "$progs/torvin-dpi-inner"
    mkdir -p "$progs/plugin"
    install -m 755 tests/programs/file-asker "$progs/plugin/asker"
    install -m 755 tests/programs/idle "$progs/plugin/idle"
    install -m 755 tests/programs/quitter "$progs/quitter"
    head -c 300000 /dev/urandom >"$progs/plugin/plugin.bin"
    tar -czf "$progs/plugin.tgz" -C "$progs/plugin" asker idle plugin.bin
    cp "$progs/plugin/asker" "$progs/plugin/idle" "$progs/"
    rm -rf "$progs/plugin"
    mkdir -p "$progs/big"
    head -c 1000000 /dev/urandom >"$progs/big/big.bin"
    tar -czf "$progs/big.tgz" -C "$progs/big" big.bin
    rm -rf "$progs/big"
    head -c 40000 /dev/urandom >"$progs/psec.bin"
    head -c 300000 /dev/urandom >"$progs/psec-big.bin"
    echo '{"__watch":{"processes":[{"base":"asker"},{"base":"idle"}]}}' >"$progs/config"
    echo '{"__watch":{"processes":[{"base":"quitter"},{"base":"idle"}]}}' >"$progs/config-hour"
    cp build-aarch64-musl-test/watchd "$progs/watchd-test"
    cp router/guest/flashfull "$progs/flashfull"
}

flashfull_run() {
    local fs status=0 mib image began
    vm_build
    flashfull_progs
    for fs in ${WATCHD_VM_FS:-ubifs jffs2}; do
        image=$VM/flashfull-$fs.img
        vm_data "$fs" "$image"
        case "$fs" in
            ubifs) mib=${WATCHD_FLASHFULL_MIB:-16} ;;
            jffs2) mib=${WATCHD_FLASHFULL_MIB:-4} ;;
            *) echo "watchd: --flashfull runs on ubifs and jffs2, not $fs" >&2; exit 2 ;;
        esac
        truncate -s "${mib}M" "$image"
        VM_CONSOLE=$VM/console-flashfull-$fs.log
        rm -f "$VM_CONSOLE"
        vm_qemu flashfull "$image" "watchd_fs=$fs"
        began=$(date +%s)
        qemu_run "${WATCHD_VM_TIMEOUT:-600}" >/dev/null 2>&1 || true
        grep 'watchd-vm: flashfull: ' "$VM_CONSOLE" || true
        echo "watchd: flashfull on $fs took $(($(date +%s) - began)) s; console in $VM_CONSOLE"
        if ! grep -q "watchd-vm: flashfull: $fs: done, passed" "$VM_CONSOLE" || ! vm_init_check "$VM_CONSOLE"; then
            echo "watchd: flashfull on $fs FAILED; console in $VM_CONSOLE" >&2
            status=1
        fi
        rm -f "$image" "$image.rom"
    done
    return "$status"
}

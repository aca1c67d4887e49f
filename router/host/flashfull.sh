# The host's side of scripts/vm --flashfull, a row of router/host/modes.sh:
# for each file system in WATCHD_VM_FS (default "ubifs jffs2"), the router
# on a small flash (WATCHD_FLASHFULL_MIB, default 16 MiB of NAND for ubifs,
# 4 MiB of NOR for jffs2), so that filling its overlay takes seconds, runs
# router/guest/modes/flashfull. The consoles are kept in
# build-vm/console-flashfull-<fs>.log.

# The program directory ($1): watchd, the asker, the packages it asks for,
# and the test build with its programs for the hour of supervision.
flashfull_progs() {
    local progs=$1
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
    vm_watch_config "$progs" '{"base":"asker"},{"base":"idle"}'
    echo '{"__watch":{"processes":[{"base":"quitter"},{"base":"idle"}]}}' >"$progs/config-hour"
    cp "build-$VM_TARGET-test/watchd" "$progs/watchd-test"
}

# The fault configurations of the mode, for qemu's blkdebug driver. The
# flash's writes fail once the guest has written to the disk "switch"
# (router/host/qemu.sh); until then no write fails.
# The faulty disk (ext4, its directory data holding a record) fails every
# read of that directory's block, so the directory exists but reads as an
# I/O error.
flashfull_faults() {
    cat >"$VM/flash-faults.conf" <<'EOF2'
[set-state]
state = "1"
event = "pwritev_rmw_tail"
new_state = "2"

[inject-error]
state = "2"
event = "write_aio"
iotype = "write"
errno = "5"
once = "off"
EOF2
    local root=$VM/eio-root block
    rm -rf "$root" "$VM/eio.img"
    mkdir -p "$root/data"
    echo '{"version":"1.0","plugindata":1}' >"$root/data/.bootchk"
    mkfs.ext4 -q -F -b 4096 -O ^has_journal -L faulty -d "$root" "$VM/eio.img" 4M >/dev/null
    rm -rf "$root"
    block=$(debugfs -R "bmap /data 0" "$VM/eio.img" 2>/dev/null)
    [ -n "$block" ] && [ "$block" -gt 0 ] || { echo "watchd: no block for /data in $VM/eio.img" >&2; return 1; }
    cat >"$VM/eio-faults.conf" <<EOF2
[inject-error]
event = "read_aio"
iotype = "read"
sector = "$((block * 8))"
errno = "5"
once = "off"
EOF2
}

# The boots: one per file system, each on a fresh small flash whose writes
# fail once the guest says, with the faulty disk beside it.
flashfull_boots() { echo "${WATCHD_VM_FS:-ubifs jffs2}"; }
flashfull_boot() {
    local fs=$1 mib
    case "$fs" in
        ubifs) mib=${WATCHD_FLASHFULL_MIB:-16} ;;
        jffs2) mib=${WATCHD_FLASHFULL_MIB:-4} ;;
        *) echo "watchd: --flashfull runs on ubifs and jffs2, not $fs" >&2; exit 2 ;;
    esac
    BOOT_IMAGE=$VM/flashfull-$fs.img BOOT_APPEND="watchd_fs=$fs" VM_CONSOLE=$VM/console-flashfull-$fs.log
    vm_data "$fs" "$BOOT_IMAGE"
    truncate -s "${mib}M" "$BOOT_IMAGE"
    truncate -s +4096 "$BOOT_IMAGE"
    VM_DATA_FAULTS=$VM/flash-faults.conf VM_FAULTY_DISK="$VM/eio.img $VM/eio-faults.conf"
}

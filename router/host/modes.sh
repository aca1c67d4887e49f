# The modes of scripts/vm, one row each of the table below, and the one
# runner that reads it (router/host/lib.sh). Columns:
#   mode     scripts/vm --MODE (demo: scripts/vm alone); the guest's half is
#            router/guest/modes/MODE, which the router's init runs
#   build    what to build beyond the router itself (vm_build), or -
#   progs    what goes on the router: the function that fills its program
#            directory (vm_progs)
#   boot     what each boot varies: NAME_boots lists the boots, NAME_boot
#            lays out the storage of one and sets BOOT_IMAGE, BOOT_APPEND
#            (the kernel command line's part) and VM_CONSOLE
#   service  on: watchd's own service runs from the router's start
#   console  shown on this terminal, or quiet
#   limit    seconds a boot may take (WATCHD_VM_TIMEOUT overrides); -: the
#            router runs until it powers off or Ctrl-C ends it (with
#            WATCHD_VM_TIMEOUT, until then), and passes whatever it printed
#   pass     the console line of a boot that passed
# A boot passes when its console holds the pass line and, with OpenWrt's
# init, shows that procd ran the router (vm_boot_check).
vm_modes() {
    cat <<'TABLE'
demo       -                progs_engine     storage    on   shown  -     -
shell      -                progs_engine     storage    on   shown  -     -
test       -                progs_engine     storage    off  shown  1500  watchd-vm: suite exit 0
measure    -                progs_measure    storage    off  shown  120   watchd-vm: suite exit 0
tour       -                progs_tour       storage    off  shown  600   watchd-vm: suite exit 0
packages   packages_build   progs_engine     packages   on   quiet  300   watchd-vm: suite exit 0
flashfull  flashfull_faults flashfull_progs  flashfull  off  quiet  600   watchd-vm: suite exit 0
TABLE
}

# The modes' names, one a line.
vm_mode_names() { vm_modes | awk '{ print $1 }'; }

# Runs the mode $1 as its row says; 1 when a boot did not pass.
vm_mode() {
    local mode=$1 row build progs boot service console limit pass v status=0
    row=$(vm_modes | awk -v m="$mode" '$1 == m')
    read -r _ build progs boot service console limit pass <<<"$row"
    vm_build
    [ "$build" = - ] || "$build"
    vm_progs "$progs"
    for v in $("${boot}_boots"); do
        "${boot}_boot" "$v"
        vm_qemu "$mode" "$BOOT_IMAGE" "$BOOT_APPEND watchd_service=$service"
        if [ "$limit" = - ]; then
            echo "watchd: booting the emulated router ($mode on $v) until it powers off; Ctrl-C ends it" \
                "(console saved to $VM_CONSOLE)"
            # SIGTERM, so that qemu gives the terminal back as it found it.
            qemu_run "${WATCHD_VM_TIMEOUT:-}" TERM || true
            continue
        fi
        vm_boot_check "$mode on $v" "${WATCHD_VM_TIMEOUT:-$limit}" "$pass" "$console" || status=1
    done
    return "$status"
}

# One boot on the storage WATCHD_VM_FS (ubifs when unset).
storage_boots() { echo "${WATCHD_VM_FS:-ubifs}"; }
storage_boot() {
    BOOT_IMAGE=$VM/data.img BOOT_APPEND="watchd_fs=$1" VM_CONSOLE=$VM/console-$mode.log
    vm_data "$1" "$BOOT_IMAGE"
}

# The program directories ($1) of the modes that need no more than these.
# The demo engine under watchd.
progs_engine() {
    cp demo/engine "$1/torvin-dpi-inner"
    vm_watch_config "$1" '{"base":"torvin-dpi-inner","excheck":true}'
}
# Four programs that only wait.
progs_measure() {
    install -m 755 tests/programs/idle "$1/idle"
    local p
    for p in a b c d; do ln -s idle "$1/$p"; done
    vm_watch_config "$1" '{"base":"a"},{"base":"b"},{"base":"c"},{"base":"d"}'
}
# The tour's engine and script, and the test build, whose delays the tour
# divides.
progs_tour() {
    cp "build-$VM_TARGET-test/watchd" "$1/watchd"
    cp demo/tour-engine "$1/torvin-dpi-inner"
    cp demo/tour "$1/demo-tour"
    vm_watch_config "$1" '{"base":"torvin-dpi-inner","excheck":true}'
}

. router/openwrt/packages.sh
. router/host/flashfull.sh

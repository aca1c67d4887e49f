# Starting the emulated router under qemu, waiting for a line on its console,
# stopping it: the one way every command does it (router/host/lib.sh).

vm_qemu() {
    local mode=$1 data=$2 append=${3:-}
    # Flash under block2mtd writes every page through to its disk, as raw
    # flash has programmed a page when the write returns. That disk gives
    # the guest no switch for its write cache (config-wce=off); the flushes
    # block2mtd sends after its writes reach qemu, which with cache=unsafe
    # keeps what it wrote in this machine's page cache without flushing it:
    # a power cut of the router is a SIGKILL of qemu, which loses nothing
    # qemu has written to the image.
    local cache= wce=
    local fs
    fs=$(echo "$append" | sed -n 's/.*watchd_fs=\([a-z0-9]*\).*/\1/p')
    if is_flash "$fs"; then
        cache=,cache=unsafe wce=,config-wce=off
    fi
    VM_CONSOLE=${VM_CONSOLE:-$VM/console-$mode.log}
    local data_disk=(-drive "if=none,id=data,file=$data,format=raw$cache")
    local data_dev=
    # VM_DATA_FAULTS, a blkdebug configuration, puts qemu's error injection
    # between the data disk and its image, the errors reported to the guest.
    # The image's last 4 KiB are not the data disk's: their first sector is
    # a disk of its own, serial "switch", whose 512-byte write is the only
    # write blkdebug (aligned to 4 KiB) has to read around, so the
    # configuration can turn the errors on at that event, when the guest says.
    if [ -n "${VM_DATA_FAULTS:-}" ]; then
        local size=$(($(stat -c %s "$data") - 4096))
        data_disk=(-blockdev "driver=file,node-name=data-image,filename=$data,cache.no-flush=on"
            -blockdev "driver=blkdebug,node-name=data-faults,image=data-image,config=$VM_DATA_FAULTS,align=4096"
            -blockdev "driver=raw,node-name=data,file=data-faults,size=$size"
            -blockdev "driver=raw,node-name=switch,file=data-faults,offset=$size,size=512"
            -device "$VM_DISK,drive=switch,serial=switch,share-rw=on")
        data_dev=,werror=report,rerror=report,share-rw=on
    fi
    if [ -n "${VM_DATA_LOG:-}" ]; then
        data_disk=(-blockdev "driver=file,node-name=data-image,filename=$data"
            -blockdev "driver=file,node-name=data-log,filename=$VM_DATA_LOG"
            -blockdev "driver=blklogwrites,node-name=data,file=data-image,log=data-log")
    fi
    QEMU=("${VM_QEMU_SYSTEM[@]}" -accel tcg,thread=multi
        -display none -monitor none -no-reboot -nic none
        -kernel "$VM_KERNEL" -initrd "$VM/initramfs.gz"
        -append "console=$VM_TTY quiet panic=-1 watchd_mode=$mode $append ${WATCHD_VM_APPEND:-}"
        -drive "if=none,id=progs,file=$VM/progs.img,format=raw,readonly=on"
        -device "$VM_DISK,drive=progs,serial=progs"
        "${data_disk[@]}"
        -device "$VM_DISK,drive=data,serial=data$wce$data_dev"
        -chardev "stdio,id=console,signal=on,logfile=$VM_CONSOLE" -serial chardev:console)
    # VM_FAULTY_DISK="IMAGE CONFIG": one more disk, serial "faulty", whose
    # reads and writes fail where its blkdebug configuration says.
    if [ -n "${VM_FAULTY_DISK:-}" ]; then
        local faulty=($VM_FAULTY_DISK)
        QEMU+=(-drive "if=none,id=faulty,format=raw,file.driver=blkdebug,file.config=${faulty[1]},file.image.filename=${faulty[0]},werror=report,rerror=report"
            -device "$VM_DISK,drive=faulty,serial=faulty")
    fi
    if [ -f "$data.rom" ]; then
        QEMU+=(-drive "if=none,id=rom,file=$data.rom,format=raw,cache=unsafe"
            -device "$VM_DISK,drive=rom,serial=rom$wce")
    fi
}

# The one boot-and-check of a mode (router/host/modes.sh): boots the command
# in QEMU and waits at most $2 s for the router to power off, its console on
# this terminal when $4 is "shown"; prints the console's "watchd-vm: " lines
# and the time the boot took, named $1. 0 when the console's last such line
# that starts as the pass line $3 is that line, and, with OpenWrt's init,
# procd ran the router.
vm_boot_check() {
    local name=$1 limit=$2 pass=$3 began status=0 last
    began=$(date +%s)
    if [ "$4" = shown ]; then
        # SIGTERM, so that qemu gives the terminal back as it found it.
        qemu_run "$limit" TERM || status=1
    else
        qemu_run "$limit" >/dev/null 2>&1 || status=1
    fi
    grep 'watchd-vm: ' "$VM_CONSOLE" | tr -d '\r' | grep -v 'watchd-vm: test-build: \[  SKIPPED \] [A-Z].*(' || true
    echo "watchd: $name took $(($(date +%s) - began)) s of wall time; console in $VM_CONSOLE"
    if [ "$status" != 0 ]; then
        echo "watchd: $name did not finish within $limit s; its console is in $VM_CONSOLE" >&2
        return 1
    fi
    # The pass line but its last word (the status): "watchd-vm: suite exit".
    last=$(tr -d '\r' <"$VM_CONSOLE" | grep -o "${pass% *} [0-9A-Za-z]*" | tail -n 1)
    if [ "$last" != "$pass" ]; then
        echo "watchd: $name FAILED: its console ends with [${last:-no such line}], not [$pass]; console in $VM_CONSOLE" >&2
        return 1
    fi
    vm_init_check "$VM_CONSOLE"
}

# With OpenWrt's init built, the console $1 must show that procd ran the
# router as pid 1 with ubusd and logd.
vm_init_check() {
    [ "$VM_PROCD" = 1 ] || return 0
    if ! grep -q 'watchd-vm: init: procd (pid 1), ubusd, logd running' "$1"; then
        echo "watchd: the router's init was not procd with ubusd and logd; console in $1" >&2
        return 1
    fi
}

# The pid of the router's qemu while it runs in the background, else 0.
qpid=0

# QEMU as it runs, in QEMU_RUN: where the board needs it (VM_DISK_SLOTS),
# each disk in its slot, in the order the disks are named (qemu reads a
# slot in hex).
qemu_command() {
    QEMU_RUN=("${QEMU[@]}")
    [ "${#VM_DISK_SLOTS[@]}" -gt 0 ] || return 0
    local i n=0
    for i in "${!QEMU_RUN[@]}"; do
        case "${QEMU_RUN[i]}" in
            "$VM_DISK,"*) ;;
            *) continue ;;
        esac
        if [ "$n" -ge "${#VM_DISK_SLOTS[@]}" ]; then
            echo "watchd: the $VM_ARCH router has slots for ${#VM_DISK_SLOTS[@]} disks, not more" >&2
            return 1
        fi
        QEMU_RUN[i]+=",addr=$(printf %x "${VM_DISK_SLOTS[n]}")"
        n=$((n + 1))
    done
}

# Boots the command in QEMU in the background, its console in a fresh
# VM_CONSOLE; qemu_stop ends it, at the latest when the script exits.
qemu_start() {
    rm -f "$VM_CONSOLE"
    qemu_command || return 1
    "${QEMU_RUN[@]}" </dev/null &
    qpid=$!
    trap qemu_stop EXIT
}

# Stops the router's qemu with SIGKILL, a power cut, or with the signal $1.
qemu_stop() {
    if [ "$qpid" -gt 1 ] && kill -0 "$qpid" 2>/dev/null; then
        kill -"${1:-KILL}" "$qpid"
        wait "$qpid" 2>/dev/null || true
    fi
    qpid=0
}

# Waits until the console holds the pattern $1; 1 when $2 seconds ran out.
qemu_wait_console() {
    wait_until "$2" grep -q "$1" "$VM_CONSOLE" 2>/dev/null
}

qemu_ended() { ! kill -0 "$qpid" 2>/dev/null; }

# Boots the command in QEMU and waits until it powers off; after $1 seconds
# it is stopped with the signal $2 (SIGKILL when none is named; SIGTERM lets
# qemu give a terminal back as it found it) and the status is 1. With no
# limit at all the router runs in the foreground, on this terminal.
qemu_run() {
    if [ -z "$1" ]; then
        qemu_command || return 1
        "${QEMU_RUN[@]}" || true
        return 0
    fi
    qemu_start || return 1
    if ! wait_until "$1" qemu_ended; then
        qemu_stop "${2:-KILL}"
        return 1
    fi
    wait "$qpid" || true
    qpid=0
}

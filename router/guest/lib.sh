# What the emulated router's own scripts share (BusyBox sh): the lines a
# guest half prints (a check's ok or FAILED, a figure, the mode's one pass
# line), the bounded wait, finding its disks and device nodes, and attaching
# its flash as the router does at boot. Lies in the router's root as
# /lib/vm/lib.sh, beside /lib/vm/flash-layout.sh, whose geometry it uses.
. /lib/vm/flash-layout.sh

# Every line starts "watchd-vm: ", then what the script set in VM_LINE
# ("packages: opkg", "flashfull: ubifs") and ": ".
VM_LINE=${VM_LINE:-}
vm_failed=0
say() { echo "watchd-vm: ${VM_LINE:+$VM_LINE: }$*"; }
# A check's result, the one form: "ok: WHAT" or "FAILED: WHAT"; a failure
# makes the mode fail at its end.
ok() { say "ok: $*"; }
bad() {
    say "FAILED: $*"
    vm_failed=1
}
# A figure, the one form: "figure: WHAT: VALUE (HOW it was taken)".
figure() { say "figure: $1: $2 ($3)"; }
# The mode's one pass line, which the host reads: 0 when no check failed.
mode_end() { echo "watchd-vm: suite exit $vm_failed"; }
# The named cases in turn, each a function case_NAME, each announced.
cases() {
    for vm_case; do
        say "case: $vm_case"
        "case_$vm_case"
    done
}
# One line of what a command printed, for the console.
oneline() { tr '\n' ' ' | sed 's/  */ /g; s/ $//'; }
# Whether the shell command $1 succeeds, quietly: a condition to wait for.
holds() { eval "$1" >/dev/null 2>&1; }

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, every
# 50 ms; after SECONDS says on standard error that it gave up waiting for
# WHAT, and returns 1.
wait_for() {
    local wait_left=$(($1 * 20)) seconds=$1 what=$2
    shift 2
    until "$@"; do
        if [ "$wait_left" -le 0 ]; then
            echo "watchd-vm: ${VM_LINE:+$VM_LINE: }gave up after $seconds s waiting for $what" >&2
            return 1
        fi
        sleep 0.05
        wait_left=$((wait_left - 1))
    done
}

# Under procd: procd lists a running watchd instance and logread holds its
# lines, within 30 s; one line says which.
procd_watchd_up() {
    pid=$(ubus call service list '{"name":"watchd"}' 2>/dev/null | jsonfilter -e '@.watchd.instances.instance1.pid')
    lines=$(logread -e 'watchd\[' 2>/dev/null | wc -l)
    [ -n "$pid" ] && [ "$lines" -gt 0 ]
}
procd_watchd() {
    if wait_for 30 "procd's watchd instance with lines in logread" procd_watchd_up; then
        echo "watchd-vm: procd: instance watchd.instance1 running as pid $pid; its lines in logread: $lines"
    else
        echo "watchd-vm: procd: NO running watchd instance with lines in logread"
    fi
}

# The disks show up a moment after virtio_blk loads, in no fixed order: the
# device of the disk with the serial $1.
disk_now() {
    local d
    for d in /sys/block/vd*; do
        [ "$(cat "$d/serial" 2>/dev/null)" = "$1" ] && { echo "/dev/${d##*/}"; return 0; }
    done
    return 1
}
disk() { wait_for 10 "the disk $1" disk_now "$1"; }

# Waits for a device node the kernel makes on its own.
wait_node() { wait_for 10 "the device node $1" test -e "$1"; }

# The number of the MTD device named $1, from /proc/mtd.
mtd_number() {
    sed -n "s/^mtd\([0-9]*\): .* \"$1\"\$/\1/p" /proc/mtd
}

# Loads the flash modules named, unless loaded or built into the kernel
# (the host leaves those out: MTD on ARMv7). A loaded module's name in
# /sys/module has '_' for '-' (mq-deadline is mq_deadline).
flash_modules() {
    local m
    for m in "$@"; do
        [ -d "/sys/module/$(echo "$m" | tr - _)" ] || [ ! -f "/lib/modules/flash/$m.ko" ] ||
            insmod "/lib/modules/flash/$m.ko" || return 1
    done
}

# Attaches the router's flash as at its boot, the one place that knows how:
#   flash_attach FS DATA ROM ROMDIR FLASHDIR
# FS is ubifs or jffs2. ubifs: the disk DATA is raw NAND through block2mtd,
# whose write unit is a NAND page, so that UBI puts its headers as on such
# NAND (126,976-byte logical erase blocks); UBIFS gathers up to 64 KiB into
# one write, one disk request; a sync still writes out what it holds. UBI
# attaches through its module parameters (BusyBox has no ubiattach) and
# makes the block device of the squashfs volume "rootfs", mounted on ROMDIR;
# the volume "rootfs_data" is mounted as UBIFS on FLASHDIR. jffs2: NOR,
# every byte writable on its own, written at write() time; DATA is the MTD
# partition "rootfs_data", mounted as JFFS2 on FLASHDIR, and ROM, when not
# empty, the partition "rootfs" (squashfs through mtdblock) mounted on
# ROMDIR. Prints what failed and returns 1.
flash_attach() {
    local fs=$1 data=$2 rom=$3 romdir=$4 flashdir=$5 b2m=/lib/modules/flash/block2mtd.ko nor n
    # deflate: UBIFS will not load without its zlib compressor (a module on ARMv7).
    flash_modules mtd squashfs zstd deflate overlay || { echo "flash modules"; return 1; }
    if [ "$fs" = ubifs ]; then
        insmod $b2m writesize="$FLASH_NAND_PAGE" writebufsize=65536 \
            "block2mtd=$data,${FLASH_NAND_BLOCK_KIB}KiB,ubi" || { echo "block2mtd"; return 1; }
        insmod /lib/modules/flash/ubi.ko mtd=ubi block=0,rootfs || { echo "UBI attach"; return 1; }
        flash_modules ubifs || { echo "ubifs module"; return 1; }
        wait_node /dev/ubiblock0_0 || { echo "no ubiblock0_0"; return 1; }
        mount -t squashfs -o ro /dev/ubiblock0_0 "$romdir" || { echo "squashfs"; return 1; }
        mount -t ubifs -o noatime ubi0:rootfs_data "$flashdir" || { echo "UBIFS mount"; return 1; }
        return 0
    fi
    nor="block2mtd=$data,${FLASH_NOR_BLOCK_KIB}KiB,rootfs_data"
    # mtdblock needs an I/O scheduler over block2mtd (a module only on the
    # MIPS router, loaded before mtdblock's device is made).
    flash_modules mq-deadline || { echo "mq-deadline module"; return 1; }
    if [ -n "$rom" ]; then
        insmod $b2m "block2mtd=$rom,${FLASH_NOR_BLOCK_KIB}KiB,rootfs" "$nor" || { echo "block2mtd"; return 1; }
        flash_modules mtd_blkdevs mtdblock jffs2 || { echo "jffs2 modules"; return 1; }
        n=$(mtd_number rootfs)
        wait_node "/dev/mtdblock$n" || { echo "no mtdblock$n"; return 1; }
        mount -t squashfs -o ro "/dev/mtdblock$n" "$romdir" || { echo "squashfs"; return 1; }
    else
        insmod $b2m "$nor" || { echo "block2mtd"; return 1; }
        flash_modules jffs2 || { echo "jffs2 module"; return 1; }
    fi
    mount -t jffs2 -o noatime mtd:rootfs_data "$flashdir" || { echo "JFFS2 mount"; return 1; }
}

# The overlay filled up: random bytes, which neither UBIFS nor JFFS2 can
# compress, until a write fails; synced, then topped up, as both give room
# back only after a commit or a garbage collection.
fill_up() {
    rm -f /overlay/fill /overlay/fill2
    sync
    dd if=/dev/urandom of=/overlay/fill bs=64k 2>/dev/null
    sync
    dd if=/dev/urandom of=/overlay/fill2 bs=4k 2>/dev/null
    sync
}

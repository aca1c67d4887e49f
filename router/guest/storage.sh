#!/bin/sh
# The emulated router's storage, sourced by its init (router/guest/init) as
# /lib/vm/storage.sh. storage_mount FS lays out what the kernel command
# line's watchd_fs names:
#   ubifs   OpenWrt on NAND: the disk "data" is raw NAND through block2mtd
#           (flash-layout.sh has its geometry) holding a UBI image; its
#           squashfs volume "rootfs" is mounted on /rom through ubiblock, its
#           volume "rootfs_data" as UBIFS on /overlay, and the overlayfs of
#           the two becomes /, as OpenWrt's mount_root does at preinit
#   jffs2   OpenWrt on NOR: the disks "rom" and "data" are the MTD partitions
#           "rootfs" (squashfs, through mtdblock) and "rootfs_data" (JFFS2),
#           mounted the same way
#   ext4, f2fs   the root stays in RAM; the disk "progs" is the program
#           directory, read-only, and the disk "data" the data directory
# For the flash layouts storage_mount switches to the new root and runs the
# init from there again, with WATCHD_VM_ROOT=overlay; called so, it returns
# at once. watchd's directories lie where its OpenWrt package puts them,
# /usr/lib/watchd/bin and /usr/lib/watchd/data, so on flash its data
# directory is on the overlay.

. /lib/vm/lib.sh

# The flash of the storage $1 on /rom and /overlay (lib.sh's flash_attach).
storage_flash() {
    data=$(disk data) || { echo "watchd-vm: no flash disk"; return 1; }
    rom=
    if [ "$1" = jffs2 ]; then
        rom=$(disk rom) || { echo "watchd-vm: no rootfs disk"; return 1; }
    fi
    failed=$(flash_attach "$1" "$data" "$rom" /rom /overlay) || { echo "watchd-vm: flash: $failed"; return 1; }
}

# /rom and /overlay mounted: the overlayfs becomes / with both below it, and
# the init starts again from there. Dirty pages are written back as early as
# on a router with 128 MB of RAM (about 10 and 20 % of it), not after the
# tens of megabytes the VM's 512 MB would allow: a sync on flash then waits
# for no more than such a router keeps unwritten.
storage_pivot() {
    echo $((8 * 1024 * 1024)) >/proc/sys/vm/dirty_background_bytes
    echo $((16 * 1024 * 1024)) >/proc/sys/vm/dirty_bytes
    mkdir -p /overlay/upper /overlay/work /newroot
    mount -t overlay -o noatime,lowerdir=/rom,upperdir=/overlay/upper,workdir=/overlay/work \
        overlayfs /newroot || return 1
    mount --move /rom /newroot/rom
    mount --move /overlay /newroot/overlay
    export WATCHD_VM_ROOT=overlay
    exec switch_root /newroot /init
}

# One console line on the flash layout now in place.
storage_report() {
    line=$(awk '$2 == "/" || $2 == "/rom" || $2 == "/overlay" { printf "%s on %s (%s), ", $1, $2, $3 }' /proc/mounts)
    if [ -d /sys/class/ubi/ubi0 ]; then
        line="${line}UBI: $(cat /sys/class/ubi/ubi0/total_eraseblocks) erase blocks,"
        line="$line logical $(cat /sys/class/ubi/ubi0/eraseblock_size) bytes, write unit $(cat /sys/class/ubi/ubi0/min_io_size)"
    fi
    echo "watchd-vm: storage: $line"
}

storage_mount() {
    if [ "${WATCHD_VM_ROOT:-}" = overlay ]; then
        storage_report
        return 0
    fi
    if is_flash "$1"; then
        storage_flash "$1" && storage_pivot
        # No mode may pass on the initial RAM filesystem in place of the
        # flash it was asked to run on.
        echo "watchd-vm: no overlay on $1: powering off"
        sync
        poweroff -f
    fi
    mount -t ext4 -o ro "$(disk progs)" /usr/lib/watchd/bin || echo "watchd-vm: no program disk"
    options=
    [ "$1" = ext4 ] && options="-o noauto_da_alloc"
    mount -t "$1" $options "$(disk data)" /usr/lib/watchd/data || echo "watchd-vm: no data disk"
}

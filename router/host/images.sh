# The emulated router's disks (router/host/lib.sh): the program disk, the
# squashfs root, and the data storage of each file system.

# The program directory, read-only on the router: watchd, and what the
# function $1 puts beside it (its config, the programs it keeps running).
vm_progs() {
    local progs=$VM/progs
    rm -rf "$progs"
    mkdir -p "$progs"
    cp "${WATCHD_VM_WATCHD:-build-$VM_TARGET/watchd}" "$progs/watchd"
    "$1" "$progs"
    rm -f "$VM/progs.img"
    mkfs.ext4 -q -F -L progs -d "$progs" "$VM/progs.img" 32M
}

# The program directories of scripts/powercut and scripts/crashstates: one
# program asks for installs: a plugin archive that holds both programs and
# 300 kB of plugin data, one of two Lua packages, or nothing; in a varying
# order for the power cuts, in fixed steps for the crash states (in the
# plugin archive too, for it runs from there once the plugin is installed).
# The other just runs.
progs_powercut() { vm_progs_installs "$1" powercut; }
progs_crashstates() { vm_progs_installs "$1" crashstates; }
vm_progs_installs() {
    local progs=$1 mode=$2 asker=tests/programs/asker
    mkdir -p "$progs/plugin"
    [ "$mode" = powercut ] || asker=tests/programs/crash-asker
    install -m 755 "$asker" "$progs/plugin/asker"
    install -m 755 tests/programs/idle "$progs/plugin/idle"
    head -c 300000 /dev/urandom >"$progs/plugin/plugin.bin"
    tar -czf "$progs/plugin.tgz" -C "$progs/plugin" asker idle plugin.bin
    head -c 40000 /dev/urandom >"$progs/psec-0"
    head -c 90000 /dev/urandom >"$progs/psec-1"
    cp "$progs/plugin/asker" "$progs/plugin/idle" "$progs/"
    vm_watch_config "$progs" '{"base":"asker"},{"base":"idle"}'
    if [ "$mode" = crashstates ]; then
        # crashreplay and the loop driver: the states are mounted
        # through loop devices, which the router's init does not load.
        cp "$VM/tests/crashreplay" "$progs/"
        cp "$VM_MODULES/kernel/drivers/block/loop.ko" "$progs/"
    fi
}

# watchd's config in the folder $1, watching the processes $2 (JSON objects).
vm_watch_config() {
    echo "{\"__watch\":{\"processes\":[$2]}}" >"$1/config"
}

# The router's root as OpenWrt ships it: the guest's whole tree with the
# program directory of the last vm_progs, as a squashfs image at $1.
vm_rom() {
    local out=$1 rom=$VM/rom
    rm -rf "$rom" "$out"
    cp -a "$VM/root" "$rom"
    cp -a "$VM/progs/." "$rom/usr/lib/watchd/bin/"
    ! declare -F vm_rom_extra >/dev/null || vm_rom_extra "$rom"
    mksquashfs "$rom" "$out" -comp xz -all-root -noappend -quiet >/dev/null
    rm -rf "$rom"
}

# An erased flash chip of $2 bytes at $1: every bit set.
vm_erased() {
    rm -f "$1"
    head -c "$2" /dev/zero | tr '\0' '\377' >"$1"
}

vm_data() {
    local fs=$1 image=$2
    rm -f "$image" "$image.rom"
    case "$fs" in
        ext4) mkfs.ext4 -q -F -L data "$image" 32M ;;
        f2fs) truncate -s 128M "$image" && mkfs.f2fs -q -f -l data "$image" >/dev/null ;;
        ubifs)
            # 256 MiB of NAND (its geometry in flash-layout.sh), as a
            # UBI image: a squashfs rootfs volume and an empty rootfs_data
            # volume that takes the rest of the flash at the first attach;
            # UBIFS formats it at its first mount. The image sequence
            # number is fixed: the image is written afresh for every run.
            vm_rom "$VM/rom.squashfs"
            cat >"$VM/ubinize.cfg" <<CFG
[rootfs]
mode=ubi
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_size=$(stat -c %s "$VM/rom.squashfs")
image=$VM/rom.squashfs

[rootfs_data]
mode=ubi
vol_id=1
vol_type=dynamic
vol_name=rootfs_data
vol_size=1MiB
vol_flags=autoresize
CFG
            ubinize -o "$VM/ubi.img" -m "$FLASH_NAND_PAGE" -p "${FLASH_NAND_BLOCK_KIB}KiB" -Q 1 "$VM/ubinize.cfg"
            vm_erased "$image" $((${VM_FLASH_MIB:-256} * 1024 * 1024))
            dd if="$VM/ubi.img" of="$image" conv=notrunc status=none
            rm -f "$VM/ubi.img" "$VM/ubinize.cfg" "$VM/rom.squashfs"
            ;;
        jffs2)
            # NOR flash (its erase blocks in flash-layout.sh): the squashfs rootfs
            # partition (IMAGE.rom, padded to whole erase blocks) and an
            # erased rootfs_data partition of 16 MiB that JFFS2 takes as an
            # empty file system.
            vm_rom "$image.rom"
            local size block=$((FLASH_NOR_BLOCK_KIB * 1024))
            size=$(stat -c %s "$image.rom")
            truncate -s $(((size + block - 1) / block * block)) "$image.rom"
            vm_erased "$image" $((16 * 1024 * 1024))
            ;;
        *) echo "watchd: no file system $fs" >&2; exit 2 ;;
    esac
}


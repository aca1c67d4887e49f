# The flash of the emulated router, read by the host when it writes the
# images and by the guest when it attaches them: OpenWrt's NAND (ubifs) of
# 2 KiB pages and 128 KiB erase blocks, its NOR (jffs2) of 64 KiB erase
# blocks. Sourced by bash on the host and BusyBox sh on the router.
FLASH_NAND_PAGE=2048
FLASH_NAND_BLOCK_KIB=128
FLASH_NOR_BLOCK_KIB=64

# 0 when the storage FS is one of the router's flash layouts.
is_flash() {
    case "$1" in ubifs | jffs2) return 0 ;; esac
    return 1
}

// Room in the data directory: whether it can be written at all, and whether a
// plugin archive's members fit before tar starts writing over the installed
// plugin.
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

int data_dir_writable()
{
    int failed = 0;
    DIR *dir = opendir(DATA_DIR);
    if (dir == nullptr) {
        failed = errno;
    } else {
        // A directory the file system cannot read (a cut in the overlay's
        // copy-up on JFFS2 leaves one) opens, but nothing can be made in it.
        errno = 0;
        if (readdir(dir) == nullptr && errno != 0)
            failed = errno;
        closedir(dir);
        if (failed == 0 && access(DATA_DIR, W_OK) != 0)
            failed = errno;
    }
    if (failed == 0)
        return 0;
    printf("upgrade refused: %s cannot be written: %s\n", DATA_DIR, strerror(failed));
    return -1;
}

void measure_room(archive_room *room)
{
    struct statvfs fs;
    if (statvfs(DATA_DIR, &fs) != 0) {
        printf("upgrade: cannot measure the room in %s: %s\n", DATA_DIR, strerror(errno));
        room->unknown = true;
        room->unit = TAR_BLOCK;
        return;
    }
    room->unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize != 0 ? fs.f_bsize : TAR_BLOCK;
    // Root may use the blocks a file system keeps in reserve.
    unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    room->free = blocks * room->unit;
}

int room_suffices(const archive_room *room, const archive_totals *totals, const char *package)
{
    if (room->unknown)
        return 0;
    // The rewritten record takes a block of its own until it replaces the old.
    unsigned long long need = totals->need + room->unit;
    if (need > room->free + totals->freed) {
        printf("upgrade refused: %s needs %llu KiB in %s, %llu KiB free\n", package,
               (need + 1023) / 1024, DATA_DIR, (room->free + totals->freed) / 1024);
        return -1;
    }
    return 0;
}

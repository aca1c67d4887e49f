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

static unsigned long long round_up(unsigned long long n, unsigned long long unit)
{
    return (n + unit - 1) / unit * unit;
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

// The space a member's file frees when tar replaces it: its blocks, when it
// is a regular file of the data directory with no other name.
static unsigned long long replaced_bytes(const char *name, bool *exists)
{
    *exists = false;
    char path[CMD_BUF];
    struct stat st;
    if (join_path(path, sizeof path, DATA_DIR, name) != 0 || lstat(path, &st) != 0)
        return 0;
    *exists = true;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return 0;
    return static_cast<unsigned long long>(st.st_blocks) * 512;
}

void count_member(archive_room *room, const tar_member *m)
{
    bool exists = false;
    // Names were checked to stay inside: none is absolute or climbs out.
    unsigned long long freed = replaced_bytes(m->name, &exists);
    if (m->type == '0') {
        room->need += round_up(m->size, room->unit);
        room->freed += freed;
    }
    // A new name costs an inode and a directory entry: one block, to be safe.
    if (!exists)
        room->need += room->unit;
}

int room_suffices(const archive_room *room, const char *package)
{
    if (room->unknown)
        return 0;
    // The rewritten record takes a block of its own until it replaces the old.
    unsigned long long need = room->need + room->unit;
    if (need > room->free + room->freed) {
        printf("upgrade refused: %s needs %llu KiB in %s, %llu KiB free\n", package,
               (need + 1023) / 1024, DATA_DIR, (room->free + room->freed) / 1024);
        return -1;
    }
    return 0;
}

// Crash-safe files: a file is written to a temporary name beside it, synced
// and renamed over the old one, so a power cut leaves the old content or the
// new one, never a torn one.
//
// A test-only build (WATCHD_FAULT, never in a shipped one) compiles one of
// three wrong ways of the past in here, so that the crash-state check
// (scripts/crashfaults) can show it catches each: the record truncated and
// written in place, no fsync before a rename, nothing synced after tar.
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libgen.h>

// The copy moves a package in small steps: an install costs next to no memory.
constexpr size_t COPY_BUF = 1024;

static int write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Makes a rename in the directory of path durable. Some file systems refuse
// to sync a directory, which leaves the file no less whole.
static void sync_dir_of(const char *path)
{
    char dir[CMD_BUF];
    if (format_text(dir, sizeof dir, "%s", path) != 0)
        return;
    int fd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Creates path's one fixed temporary name afresh: what a power cut left there
// is cleared instead of piling up, a planted link is removed rather than
// followed, and a file that appears in between makes the create fail.
static int open_temp_of(const char *path, char *temp, size_t size, mode_t mode)
{
    if (format_text(temp, size, "%s.tmp", path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unlink(temp);
    return open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Syncs, closes and renames the temporary file over path; on any failure the
// temporary file is removed and path is left as it was. 0 or -1.
static int commit_temp(int fd, bool ok, const char *temp, const char *path)
{
#ifndef WATCHD_FAULT_NO_FSYNC_BEFORE_RENAME
    ok = ok && fsync(fd) == 0;
#endif
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(temp, path) != 0) {
        int saved = errno;
        unlink(temp);
        errno = saved;
        return -1;
    }
    sync_dir_of(path);
    return 0;
}

int copy_file(const char *src, const char *dst)
{
    // The copy goes to a temporary file that replaces dst once it is whole
    // and on disk, so a power cut leaves the old copy or the new one. dst is
    // touched only once there is something to copy, so a vanished package
    // never empties an installed one.
    int in = open(src, O_RDONLY | O_CLOEXEC);
    int failed = in < 0 ? errno : 0;
    char temp[CMD_BUF];
    struct stat old;
    bool had_old = lstat(dst, &old) == 0;
    int out = -1;
    // Only a file (or a link, which is replaced, never followed) may be
    // replaced: a directory or a device in dst's place counts as not opened.
    if (in >= 0 && had_old && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode))
        failed = S_ISDIR(old.st_mode) ? EISDIR : EEXIST;
    else if (in >= 0 && (out = open_temp_of(dst, temp, sizeof temp, 0700)) < 0)
        failed = errno;
    if (in < 0 || out < 0) {
        // The first line says which end failed, the second why: a read-only
        // or failing flash, an unreadable data directory.
        printf("Failed to read or write, in, %d, out, %d\n", in, out);
        printf("Failed to copy %s to %s: %s\n", src, dst, strerror(failed));
        if (in >= 0)
            close(in);
        return -1;
    }
    // An existing copy keeps its mode.
    bool ok = !had_old || !S_ISREG(old.st_mode) || fchmod(out, old.st_mode & 07777) == 0;
    char buf[COPY_BUF];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        ok = n > 0 && write_all(out, buf, static_cast<size_t>(n)) == 0;
    }
    failed = ok ? 0 : errno;
    close(in);
    if (commit_temp(out, ok, temp, dst) != 0) {
        // A full or failing flash would otherwise go unnoticed: the copy is
        // gone, the installed one stays.
        printf("Failed to copy %s to %s: %s\n", src, dst, strerror(failed != 0 ? failed : errno));
        return -1;
    }
    return 0;
}

int save_file(const char *path, const char *data, int len)
{
    if (len < 0)
        return -1;
#ifdef WATCHD_FAULT_RECORD_IN_PLACE
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#else
    char temp[CMD_BUF];
    int fd = open_temp_of(path, temp, sizeof temp, 0644);
#endif
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, data, static_cast<size_t>(len)) == 0;
#ifdef WATCHD_FAULT_RECORD_IN_PLACE
    close(fd);
    return ok ? 0 : -1;
#else
    return commit_temp(fd, ok, temp, path);
#endif
}

// Makes everything tar wrote into the data directory durable: the record
// must never outlive the files it claims.
int sync_data_dir()
{
    int fd = open(DATA_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
#ifdef WATCHD_FAULT_NO_SYNC_AFTER_TAR
    int result = 0;
#else
    int result = syncfs(fd);
#endif
    close(fd);
    return result;
}

// Upgrade installer: takes the package a program left in the temporary
// directory, extracts or copies it into the data directory and records the
// install in the boot-check record.
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libgen.h>

// The package path and the tar command are built from the fixed TMP_DIR and
// DATA_DIR alone: the path takes 24 bytes and the command 48, far below these
// sizes, which are the ones the path and the command have always had.
// The copy moves a package in small steps: an install costs next to no memory.
constexpr size_t PACKAGE_PATH_BUF = 510;
constexpr size_t TAR_CMD_BUF = 2048;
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

// A test-only build (WATCHD_FAULT, never in a shipped one) compiles one of
// three wrong ways of the past in here, so that the crash-state check
// (scripts/crashfaults) can show it catches each: the record truncated and
// written in place, no fsync before a rename, nothing synced after tar.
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

// Writes the record; a failure leaves the old one in place and says so.
static int save_record(const char *record, const cJSON *tree)
{
    char *text = cJSON_PrintUnformatted(tree);
    if (text == nullptr)
        return -1;
    int result = save_file(record, text, static_cast<int>(strlen(text)));
    if (result != 0)
        printf("Failed to save %s: %s\n", record, strerror(errno));
    free(text);
    return result;
}

static void drop_plugin_claims(cJSON *tree)
{
    while (cJSON_GetObjectItem(tree, "plugindata") != nullptr)
        cJSON_DeleteItemFromObject(tree, "plugindata");
}

// tar writes the files of an earlier plugin install over in place. While it
// runs the record must not claim plugin data, or a power cut would leave a
// record that starts the programs from half-written files: the claims come
// off the record on disk (the tree keeps them) until the new files are on
// disk too. -1 when the claims stay on disk: tar must not run then.
static int withdraw_plugin_claims(const char *record, const cJSON *tree)
{
    if (cJSON_GetObjectItem(tree, "plugindata") == nullptr)
        return 0;
    json_ptr without(cJSON_Duplicate(tree, 1));
    if (!without)
        return -1;
    drop_plugin_claims(without.get());
    return save_record(record, without.get());
}

// Makes everything tar wrote into the data directory durable: the record
// must never outlive the files it claims.
static int sync_data_dir()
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

// The package is unpacked into the directory the programs run from, as root:
// take it only from a directory no one else can write to, and only as a file
// of our own, for /tmp is shared with every user. Once both hold, no one but
// us can swap the package before tar or the copy opens it.
static int package_trusted(const char *package)
{
    char dir[PATH_BUF];
    format_text(dir, sizeof dir, "%s", TMP_DIR);
    // With its trailing slash, lstat would follow a link at the directory.
    for (size_t n = strlen(dir); n > 1 && dir[n - 1] == '/'; n--)
        dir[n - 1] = '\0';
    struct stat st;
    uid_t me = geteuid();
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        printf("upgrade refused: %s is not a directory of ours that only we can write\n", TMP_DIR);
        return -1;
    }
    if (lstat(package, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) {
        printf("upgrade refused: %s is not a regular file of ours\n", package);
        return -1;
    }
    return 0;
}

// Installs the trusted package for code into the data directory and rewrites
// the record; the caller removes the package whatever happens here.
static void install_package(int code, const char *package)
{
    // A data directory that cannot be written (flash turned read-only, a
    // file in its place) is left as it is.
    if (data_dir_writable() != 0)
        return;
    // An archive that would write outside the data directory, or cannot fit,
    // is found out before tar writes over the plugin the programs run from;
    // the record stays as it is. One that is no archive at all is not given
    // to tar either, and the install counts as failed.
    archive_verdict checked = code == EXIT_INSTALL_PLUGIN ? check_archive(package) : ARCHIVE_TAKEN;
    if (checked == ARCHIVE_REFUSED)
        return;

    char record[CMD_BUF];
    join_path(record, sizeof record, DATA_DIR, BOOTCHK_FILE);
    json_ptr tree(load_json_file(record));
    // A record that is JSON but not an object cannot hold members: start anew,
    // as for a record that does not parse.
    if (tree && !cJSON_IsObject(tree.get()))
        tree.reset();
    if (!tree)
        tree.reset(cJSON_CreateObject());
    if (!tree)
        return;

    if (json_get_string(tree.get(), "version") == nullptr)
        cJSON_AddItemToObject(tree.get(), "version", cJSON_CreateString(DEFAULT_VERSION));

    if (code == EXIT_INSTALL_PLUGIN && checked == ARCHIVE_TAKEN) {
        char command[TAR_CMD_BUF];
        format_text(command, sizeof command, "tar -zxf %s -C %s", package, DATA_DIR);
        // The record on disk must not claim the files while tar rewrites them.
        if (withdraw_plugin_claims(record, tree.get()) != 0)
            return;
        if (system(command) != 0) {
            // tar stopped halfway (the flash full after all, a write error):
            // the earlier plugin's files may be half rewritten, so the claims
            // stay off the record.
            drop_plugin_claims(tree.get());
        } else if (sync_data_dir() != 0) {
            printf("Failed to sync %s: %s\n", DATA_DIR, strerror(errno));
        } else {
            cJSON_AddItemToObject(tree.get(), "plugindata", cJSON_CreateNumber(1));
        }
    } else if (code == EXIT_INSTALL_LUA) {
        char dest[CMD_BUF];
        join_path(dest, sizeof dest, DATA_DIR, LUA_PACKAGE_FILE);
        if (copy_file(package, dest) == 0)
            cJSON_AddItemToObject(tree.get(), "luadata", cJSON_CreateNumber(1));
    }
    save_record(record, tree.get());
}

// Everything an install does with the package, in the process that
// install_upgrade starts for it.
static void install_here(int code, const char *package)
{
    if (package_trusted(package) != 0)
        return;
    // A plugin or a Lua package runs as root: the vendor's signature, when
    // the firmware asks for one, comes before anything else is done with it.
    bool installs = code == EXIT_INSTALL_PLUGIN || code == EXIT_INSTALL_LUA;
    if (!installs || check_signature(package) == 0)
        install_package(code, package);
    // The package in RAM goes, installed or refused, and its signature with it.
    char signature[PACKAGE_PATH_BUF];
    signature_path(signature, sizeof signature, package);
    unlink(package);
    unlink(signature);
}

void install_upgrade(int code)
{
    char package[PACKAGE_PATH_BUF];
    join_path(package, sizeof package, TMP_DIR, UPGRADE_PACKAGE);
    if (access(package, R_OK) != 0)
        return;
    // The install runs in a process of its own, waited for: the stack its
    // buffers take, what the archive check, popen, stdio and the record's
    // tree take from the heap, all of it goes when it ends, instead of
    // staying the supervisor's for good; and a fault in the parser of a
    // hostile archive ends the install, not the supervision. stdout is held
    // across the fork, so the child never inherits it locked by the liveness
    // monitor. Should no process be had, the install runs here.
    fflush(stdout);
    flockfile(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        funlockfile(stdout);
        install_here(code, package);
        fflush(stdout);
        _exit(0);
    }
    funlockfile(stdout);
    if (pid < 0) {
        install_here(code, package);
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return;
    }
    if (WIFSIGNALED(status)) {
        // A package that brings the install down goes too, not to be tried
        // again at the next request.
        printf("upgrade: the install of %s ended by signal %d\n", package, WTERMSIG(status));
        char signature[PACKAGE_PATH_BUF];
        signature_path(signature, sizeof signature, package);
        unlink(package);
        unlink(signature);
    }
}

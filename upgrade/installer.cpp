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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The package path and the tar command are built from the fixed TMP_DIR and
// DATA_DIR alone: the path takes 24 bytes and the command 48, far below these
// sizes, which are the ones the path and the command have always had.
constexpr size_t PACKAGE_PATH_BUF = 510;
constexpr size_t TAR_CMD_BUF = 2048;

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

    json_ptr tree(open_bootchk());
    if (!tree)
        return;

    if (code == EXIT_INSTALL_PLUGIN && checked == ARCHIVE_TAKEN) {
        char command[TAR_CMD_BUF];
        format_text(command, sizeof command, "tar -zxf %s -C %s", package, DATA_DIR);
        // The record on disk must not claim the files while tar rewrites them.
        if (withdraw_plugin_claims(tree.get()) != 0)
            return;
        if (system(command) != 0) {
            // tar stopped halfway (the flash full after all, a write error):
            // the earlier plugin's files may be half rewritten, so the claims
            // stay off the record.
            drop_plugin_claims(tree.get());
        } else if (sync_data_dir() != 0) {
            printf("Failed to sync %s: %s\n", DATA_DIR, strerror(errno));
        } else {
            claim_bootchk(tree.get(), EXIT_INSTALL_PLUGIN);
        }
    } else if (code == EXIT_INSTALL_LUA) {
        char dest[CMD_BUF];
        join_path(dest, sizeof dest, DATA_DIR, LUA_PACKAGE_FILE);
        if (copy_file(package, dest) == 0)
            claim_bootchk(tree.get(), EXIT_INSTALL_LUA);
    }
    save_bootchk(tree.get());
}

// Removes the package and its signature, if any.
static void remove_package(const char *package)
{
    char signature[PACKAGE_PATH_BUF];
    signature_path(signature, sizeof signature, package);
    unlink(package);
    unlink(signature);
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
    // The package in RAM goes, installed or refused.
    remove_package(package);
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
        remove_package(package);
    }
}

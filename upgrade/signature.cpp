// Vendor signatures on upgrade packages: once the firmware ships a public key
// in keys/, a package is installed only with a detached signature beside it
// that usign accepts from one of those keys.
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The shell's status for a command it cannot find.
constexpr int SHELL_NOT_FOUND = 127;

// 1 when keys/ holds at least one entry, 0 when it is missing or empty, -1
// (errno set) when it cannot be read: a vendor's keys that cannot be read
// must not turn the check off.
static int keys_present()
{
    DIR *dir = opendir(KEYS_DIR);
    if (dir == nullptr)
        return errno == ENOENT ? 0 : -1;
    int found = 0;
    errno = 0;
    for (struct dirent *e; found == 0 && (e = readdir(dir)) != nullptr;)
        found = strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    int failed = found == 0 ? errno : 0;
    closedir(dir);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return found;
}

int signature_path(char *buf, size_t size, const char *package)
{
    return format_text(buf, size, "%s%s", package, SIGNATURE_SUFFIX);
}

int check_signature(const char *package)
{
    int keys = keys_present();
    if (keys == 0)
        return 0;
    if (keys < 0) {
        printf("upgrade refused: %s: %s/ cannot be read: %s\n", package, KEYS_DIR, strerror(errno));
        return -1;
    }
    char signature[PATH_BUF];
    signature_path(signature, sizeof signature, package);
    // Only a file of ours: usign would wait forever on a FIFO, and the
    // directory is ours alone, as the package's trust already asked.
    struct stat st;
    if (lstat(signature, &st) != 0) {
        printf("upgrade refused: %s has no signature %s\n", package, signature);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        printf("upgrade refused: %s: its signature %s is not a regular file of ours\n", package, signature);
        return -1;
    }
    // Both paths are fixed names of ours: nothing in them reaches the shell.
    char command[CMD_BUF];
    format_text(command, sizeof command, "usign -V -q -m %s -x %s -P %s >/dev/null 2>&1", package,
                signature, KEYS_DIR);
    int status = system(command);
    if (status == 0)
        return 0;
    if (status == -1)
        printf("upgrade refused: %s: usign cannot be run: %s\n", package, strerror(errno));
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
        printf("upgrade refused: %s: its signature is by no key in %s/ or does not match it\n", package,
               KEYS_DIR);
    else if (WIFEXITED(status) && WEXITSTATUS(status) == SHELL_NOT_FOUND)
        printf("upgrade refused: %s: usign is not installed\n", package);
    else
        printf("upgrade refused: %s: usign failed (%s %d)\n", package,
               WIFSIGNALED(status) ? "signal" : "status",
               WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    return -1;
}

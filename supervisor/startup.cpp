// Start-up helpers: descriptor hygiene for the supervisor and its children,
// the move into the program directory, and the working directories.
#include "supervisor/supervisor.h"

#include "supervisor/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <libgen.h>

void open_std_fds()
{
    // A descriptor below 3 left closed by our parent would otherwise be handed
    // out to the run file, which then counts as no log.
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

void close_fds_from(int first)
{
    if (first < 1)
        first = 3;
#ifdef SYS_close_range
    // One call, whatever the descriptor limit; kernels before 5.9 lack it.
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    int32_t limit = static_cast<int32_t>(sysconf(_SC_OPEN_MAX));
    for (int fd = first; fd < limit; fd++)
        close(fd);
}

int chdir_to_program_dir(const char *program_path)
{
    // A bare name, found through the search path: its directory is the one
    // we were started in, whatever its length.
    if (program_path == nullptr || strchr(program_path, '/') == nullptr)
        return 0;
    char copy[PATH_BUF];
    const char *dir = copy;
    int failed = ENAMETOOLONG;
    if (format_text(copy, sizeof copy, "%s", program_path) != 0) {
        // The cut path would name some other directory: the message names
        // the folder as given, up to its last slash.
        size_t len = static_cast<size_t>(strrchr(program_path, '/') - program_path);
        format_text(copy, sizeof copy, "%.*s", static_cast<int>(len > 0 ? len : 1), program_path);
    } else {
        dir = dirname(copy);
        if (chdir(dir) == 0)
            return 0;
        failed = errno;
    }
    // Going on from wherever we were started would make the data directory
    // there and run whatever programs lie there: say why, and stop.
    printf("chdir (%s) error: %s\n", dir, strerror(failed));
    errno = failed;
    return -1;
}

int ensure_dir(const char *path)
{
    DIR *dir = opendir(path);
    if (dir != nullptr) {
        closedir(dir);
        return 0;
    }
    // Only we may write there: the upgrade package and the record must come
    // from us or the programs we start, whatever umask we were given.
    if (mkdir(path, 0755) == 0 || errno == EEXIST)
        return 0;
    // With its newline: a log daemon reading our output by lines would
    // drop a last line without one when we end.
    printf("mkdir (%s) error: %s\n", path, strerror(errno));
    return -1;
}

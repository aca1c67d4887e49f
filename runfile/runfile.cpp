// Run file: its exclusive lock keeps one supervisor per program name, and its
// content is the event log, begun with the program directory. The log lives
// in RAM on a router, so it is cut back to its newest lines before it would
// pass RUN_FILE_MAX.
#include "runfile/runfile.h"

#include "supervisor/base.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

static void unchecked(ssize_t) {}

// Both threads log. A cut-back reads the file and writes it anew, which a line
// written meanwhile would tear, so the size check, the cut-back and the write
// of the line happen under this one lock. It guards the file only, never the
// state, and neither thread holds it while it waits for anything else.
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;

// The offset just past the first line, or -1 when there is no whole first line.
static off_t first_line_end(int fd)
{
    char buf[1024];
    for (off_t at = 0; at <= static_cast<off_t>(PATH_BUF);) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return -1;
        const char *newline = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(n)));
        if (newline != nullptr)
            return at + (newline - buf) + 1;
        at += n;
    }
    return -1;
}

// The first line start at or after from (end when there is none).
static off_t line_start_from(int fd, off_t head, off_t from, off_t end)
{
    if (from <= head)
        return head;
    char buf[1024];
    // A line starts where the byte before it is a newline.
    for (off_t at = from - 1; at < end;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return end;
        const char *newline = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(n)));
        if (newline != nullptr)
            return at + (newline - buf) + 1;
        at += n;
    }
    return end;
}

// Keeps the first line and the newest whole event lines that fit in half the
// limit, moved up behind the first line. Returns the new end of the content.
static off_t cut_back(int fd, off_t head, off_t end)
{
    off_t from = line_start_from(fd, head, end - static_cast<off_t>(RUN_FILE_MAX / 2), end);
    off_t to = head;
    char buf[4096];
    // The lines move towards the start, so copying forward never overwrites
    // what is still to be read.
    while (from < end) {
        ssize_t n = pread(fd, buf, sizeof buf, from);
        if (n <= 0 || pwrite(fd, buf, static_cast<size_t>(n), to) != n) {
            // Half moved lines would repeat or break: keep none.
            to = head;
            break;
        }
        from += n;
        to += n;
    }
    unchecked(ftruncate(fd, to));
    lseek(fd, to, SEEK_SET);
    return to;
}

int open_run_file(const char *path, const char *data, int32_t len)
{
    if (path == nullptr) {
        puts("NULL file name");
        return -1;
    }
    // Never through a link planted in the shared /tmp: it could point the
    // truncation below at any file we may write.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("failed to open %s\n", path);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        printf("already in use for %s\n", path);
        close(fd);
        return -1;
    }
    // Only the holder of the lock may empty the file.
    unchecked(ftruncate(fd, 0));
    if (len > 0)
        unchecked(write(fd, data, static_cast<size_t>(len)));
    return fd;
}

int claim_run_file(const char *program_path, watch_state *state)
{
    char cwd[PATH_BUF];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        puts("failed to get current dir");
        return -1;
    }
    state->log_fd = open_run_file(state->run_path, cwd, static_cast<int32_t>(strlen(cwd)));
    if (state->log_fd >= 0) {
        unchecked(write(state->log_fd, "\n", 1));
        return 0;
    }
    printf("process(%s) already run\n", program_path != nullptr ? program_path : "");
    return -1;
}

int log_event(int fd, const char *data, int32_t len)
{
    if (fd <= 0)
        return -1;
    if (len <= 0)
        return 0;
    int result = 0;
    pthread_mutex_lock(&log_lock);
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= 0 && end + len > static_cast<off_t>(RUN_FILE_MAX)) {
        off_t head = first_line_end(fd);
        end = head >= 0 ? cut_back(fd, head, end) : -1;
        // Only a line longer than the limit itself can still not fit.
        if (end < 0 || end + len > static_cast<off_t>(RUN_FILE_MAX))
            result = -1;
    }
    // A lost event line must not stop supervision: the write's result is not
    // looked at.
    if (result == 0)
        unchecked(write(fd, data, static_cast<size_t>(len)));
    pthread_mutex_unlock(&log_lock);
    return result;
}

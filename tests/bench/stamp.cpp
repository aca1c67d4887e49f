// Started by the spawn-cost measurement: appends the monotonic clock in ns to
// /tmp/bench/stamp and exits, the least a program can do once executed.
// Given a pid (the restart figures on the emulated router), it takes the
// stamp, sends that process SIGKILL at once and prints the stamp: the moment
// of the kill, with no shell in between.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    int n = snprintf(line, sizeof line, "%lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
    if (argc > 1) {
        // 0 or -1 would reach a whole process group or every process.
        pid_t pid = static_cast<pid_t>(atoi(argv[1]));
        if (pid <= 1 || kill(pid, SIGKILL) != 0)
            return 2;
        return write(1, line, static_cast<size_t>(n)) == n ? 0 : 1;
    }
    int fd = open("/tmp/bench/stamp", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || write(fd, line, static_cast<size_t>(n)) != n)
        return 1;
    return 0;
}

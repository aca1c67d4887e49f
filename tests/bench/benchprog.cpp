// The long-running program every supervisor in the benchmark keeps: it
// appends the monotonic clock in ns to /tmp/bench/start.<name> when it starts,
// keeps its heartbeat file when given -A, and on SIGUSR1 appends the clock to
// /tmp/bench/exit.<name> and exits with 160 (watchd's restart of all); on
// SIGUSR2 it leaves /tmp/bench/plugin.tgz as the upgrade package and exits
// with 130 (a plugin install).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static std::string name;

static void stamp(const char *what)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    int n = snprintf(line, sizeof line, "%lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
    std::string path = std::string("/tmp/bench/") + what + "." + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, static_cast<size_t>(n));
        (void)ignored;
        close(fd);
    }
}

static void on_usr1(int)
{
    stamp("exit");
    _exit(160);
}

// Asks for a plugin install: /tmp/bench/plugin.tgz becomes the upgrade package.
static void on_usr2(int)
{
    int in = open("/tmp/bench/plugin.tgz", O_RDONLY | O_CLOEXEC);
    int out = open("/tmp/.uci/vqupgrade.tgz", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buf[4096];
    for (ssize_t n; in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0;) {
        if (write(out, buf, static_cast<size_t>(n)) != n)
            _exit(2);
    }
    _exit(130);
}

int main(int argc, char **argv)
{
    const char *slash = strrchr(argv[0], '/');
    name = slash != nullptr ? slash + 1 : argv[0];
    signal(SIGUSR1, on_usr1);
    signal(SIGUSR2, on_usr2);
    stamp("start");
    const char *alive = nullptr;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-A") == 0)
            alive = argv[i + 1];
    }
    for (;;) {
        if (alive != nullptr)
            close(open(alive, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        sleep(30);
    }
}

// Runs watchd in a namespace of its own so that /tmp/.uci, killall and run
// files never reach the machine or another test.
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static const char *FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        lines.push_back(line);
    return lines;
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

static std::string env_or(const char *name, const std::string &fallback)
{
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

static std::vector<std::string> wrapper_words()
{
    std::vector<std::string> words;
    std::stringstream s(env_or("WATCHD_TEST_WRAPPER", ""));
    for (std::string w; s >> w;)
        words.push_back(w);
    return words;
}

bool sandbox_preload_works()
{
    return env_or("WATCHD_TEST_TIME", "faketime") == "faketime" && wrapper_words().empty();
}

bool sandbox_emulated() { return !wrapper_words().empty(); }

bool sandbox_time_sped_up() { return env_or("WATCHD_TEST_TIME", "faketime") != "real"; }

int sandbox_base_threads() { return sandbox_emulated() ? 2 : 1; }

void sandbox_init(sandbox *sb, const std::string &test_name)
{
    sb->root = std::string(SANDBOX_ROOT) + "/" + test_name;
    sb->bin = sb->root + "/bin";
    sb->data = sb->root + "/data";
    sb->uci = sb->root + "/tmp/.uci";
    // What a test makes for watchd (/tmp/.uci, the data directory) is closed
    // to others as watchd makes it, whatever umask the test run was given.
    umask(022);
    std::filesystem::remove_all(sb->root);
    std::filesystem::create_directories(sb->bin);
    std::filesystem::create_directories(sb->root + "/tmp");
    std::filesystem::copy_file(env_or("WATCHD_TEST_BIN", WATCHD_BIN), sb->bin + "/" + sb->name);
}

void sandbox_program(sandbox *sb, const std::string &path, const std::vector<std::string> &plan)
{
    std::filesystem::path target = sb->bin + "/" + path;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(FAKEPROG_BIN, target,
                               std::filesystem::copy_options::overwrite_existing);
    std::string name = path.substr(path.rfind('/') + 1);
    std::string text;
    for (const std::string &line : plan)
        text += line + "\n";
    write_file(sb->bin + "/plan." + name, text);
}

// Whether unshare can end its child when it ends itself: util-linux's can,
// BusyBox's (on the emulated router) cannot.
static bool unshare_kills_child()
{
    static int known = -1;
    if (known < 0)
        known = system("unshare --kill-child true >/dev/null 2>&1") == 0;
    return known == 1;
}

void sandbox_start(sandbox *sb, const start_options &opts)
{
    // Inside: a private /tmp and /dev/shm, then watchd as a child of the
    // namespace's init shell, whose end takes every process of the namespace
    // with it. When the build tree lies below /tmp, the private /tmp would
    // hide it, so it is bound back in at the same path inside the new /tmp.
    // libfaketime, which the programs inherit with watchd's environment,
    // leaves a /dev/shm/faketime_shm_<pid> behind for every process killed:
    // the private /dev/shm takes those away with the namespace.
    std::string script =
        "case \"$3/\" in\n"
        "/tmp/*) mkdir -p \"$1/tmp${3#/tmp}\" && mount --bind \"$3\" \"$1/tmp${3#/tmp}\" || exit 99 ;;\n"
        "esac\n"
        "mount --rbind \"$1/tmp\" /tmp || exit 99\n"
        "mount -t tmpfs -o mode=1777,size=16m tmpfs /dev/shm || exit 99\n"
        "cd \"$2\" || exit 99\n"
        "shift 3\n";
    if (env_or("WATCHD_TEST_BUSYBOX", "0") == "1") {
        // As on a router: the shell, killall and tar that watchd runs are BusyBox.
        script += "bb=$(command -v busybox) || exit 98\n"
                  "for tool in sh killall tar; do\n"
                  "  mount --bind \"$bb\" \"$(readlink -f \"$(command -v $tool)\")\" || exit 98\n"
                  "done\n";
    }
    if (!opts.fail_forks.empty()) {
        // LD_PRELOAD splits at blanks, which the build tree's path may hold.
        script += "cp \"$FAILFORK\" /dev/shm/failfork.so || exit 99\n";
    }
    script += opts.setup + "\n";
    if (opts.close_stdin)
        script += "exec 0<&-\n";
    // watchd goes out through a shell that notes its pid and execs it, so
    // the tests find watchd itself and never a passing setup command.
    const std::string run = "sh -c 'echo $$ > \"$ROOT/pid\"; exec \"$@\"' sh \"$@\"";
    if (opts.second_instance) {
        // Once the first holds its run file, a second one under the same name.
        script += run + " &\n"
                  "i=0; while [ ! -s \"/tmp/.uci/$NAME.run\" ] && [ $i -lt 1000 ]; do\n"
                  "  sleep 0.01; i=$((i+1)); done\n"
                  "\"$@\" > \"$ROOT/out2\"; echo $? > \"$ROOT/exit2\"\n"
                  "wait\n";
    } else {
        script += run + "\n";
    }
    script += "echo $? > \"$ROOT/exit\"\n";
    if (opts.linger)
        script += "sleep 60\n";

    // Short options, which BusyBox's unshare knows too. Should this test die,
    // util-linux's --kill-child takes the namespace down with it.
    std::vector<std::string> argv = {"unshare", "-m", "-p", "-f", "--mount-proc",
                                     "--propagation", "private"};
    if (unshare_kills_child())
        argv.push_back("--kill-child");
    argv.insert(argv.end(), {"sh", "-c", script, "sh", sb->root, opts.cwd, BUILD_ROOT, "env"});
    std::string preload;
    std::string time_mode = env_or("WATCHD_TEST_TIME", "faketime");
    if (opts.speed > 0 && time_mode == "faketime") {
        // Only watchd runs on fast time: the programs it starts see the real clock.
        preload = FAKETIME_LIB;
        argv.insert(argv.end(), {"FAKETIME=+0 x" + std::to_string(opts.speed),
                                 "FAKETIME_ONLY_CMDS=" + sb->name});
    } else if (opts.speed > 0 && time_mode == "speedup") {
        argv.push_back("WATCHD_TEST_SPEEDUP=" + std::to_string(opts.speed));
    }
    if (!opts.fail_forks.empty()) {
        preload += (preload.empty() ? "" : ":") + std::string("/dev/shm/failfork.so");
        argv.insert(argv.end(), {"FAILFORK_AT=" + opts.fail_forks, "FAILFORK_ONLY=" + sb->name});
    }
    if (!preload.empty())
        argv.push_back("LD_PRELOAD=" + preload);
    argv.insert(argv.end(), opts.wrapper.begin(), opts.wrapper.end());
    if (!opts.argv0.empty())
        argv.insert(argv.end(), {FAKEPROG_BIN, "--exec-as", opts.argv0});
    for (const std::string &word : wrapper_words())
        argv.push_back(word);
    argv.push_back(sb->bin + "/" + sb->name);
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());

    for (const char *left : {"/pid", "/exit", "/exit2", "/out2"})
        unlink((sb->root + left).c_str());
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The namespace must not outlive a test run that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        setenv("ROOT", sb->root.c_str(), 1);
        setenv("NAME", sb->name.c_str(), 1);
        setenv("FAILFORK", FAILFORK_LIB, 1);
        int out = open((sb->root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((sb->root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        for (int fd = 3; fd < 64; fd++)
            close(fd);
        if (opts.leak_fd) {
            int leak = open((sb->root + "/leaked").c_str(), O_WRONLY | O_CREAT, 0644);
            dup2(leak, 7);
            if (leak != 7)
                close(leak);
        }
        std::vector<char *> raw;
        for (std::string &a : argv)
            raw.push_back(&a[0]);
        raw.push_back(nullptr);
        execvp(raw[0], raw.data());
        _exit(127);
    }
    sb->runner = pid;
}

static std::string fd_list(const std::string &dir)
{
    std::vector<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        fds.push_back(atoi(entry.path().filename().c_str()));
    std::sort(fds.begin(), fds.end());
    std::string list;
    for (int fd : fds)
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    return list;
}

static pid_t first_child(pid_t parent)
{
    std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                       "/children";
    return static_cast<pid_t>(atoi(read_file(path).c_str()));
}

std::string watchd_fds(const sandbox *sb)
{
    pid_t watchd = watchd_pid(sb);
    return watchd > 0 ? fd_list("/proc/" + std::to_string(watchd) + "/fd") : "?";
}

static std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> pids;
    std::stringstream list(read_file("/proc/" + std::to_string(parent) + "/task/" +
                                     std::to_string(parent) + "/children"));
    for (pid_t pid; list >> pid;)
        pids.push_back(pid);
    return pids;
}

// The last pid of a process's NSpid line: its pid inside its own namespace.
static pid_t pid_inside(pid_t pid)
{
    for (const std::string &line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.compare(0, 6, "NSpid:") == 0) {
            std::stringstream fields(line.substr(6));
            pid_t last = 0;
            for (pid_t p; fields >> p;)
                last = p;
            return last;
        }
    }
    return 0;
}

pid_t watchd_pid(const sandbox *sb)
{
    if (sb->runner <= 0)
        return 0;
    pid_t noted = static_cast<pid_t>(atoi(read_file(sb->root + "/pid").c_str()));
    pid_t init = first_child(sb->runner);
    if (noted <= 0 || init <= 0)
        return 0;
    for (pid_t pid : children_of(init)) {
        if (pid_inside(pid) != noted)
            continue;
        // Until it has exec'd watchd it is still the shell or env.
        std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
        return comm == "sh\n" || comm == "env\n" || comm.empty() ? 0 : pid;
    }
    return 0;
}

long long watchd_started_ms(const sandbox *sb)
{
    pid_t watchd = watchd_pid(sb);
    return watchd > 0 ? started_ms("/proc/" + std::to_string(watchd) + "/stat") : -1;
}

int signal_watchd(const sandbox *sb, int signal)
{
    // kill() with 0 or -1 would reach the test runner's own process group.
    pid_t pid = watchd_pid(sb);
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, signal);
}

std::vector<pid_t> watchd_children(const sandbox *sb)
{
    pid_t watchd = watchd_pid(sb);
    return watchd > 0 ? children_of(watchd) : std::vector<pid_t>{};
}

std::string inside(const sandbox *sb, const std::string &path)
{
    return "/proc/" + std::to_string(first_child(sb->runner)) + "/root" + path;
}

long proc_status(pid_t pid, const std::string &field)
{
    for (const std::string &line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

int watchd_threads(const sandbox *sb)
{
    pid_t watchd = watchd_pid(sb);
    return watchd > 0 ? static_cast<int>(proc_status(watchd, "Threads")) : -1;
}

std::string sanitizer_reports(const sandbox *sb)
{
    std::string reports;
    for (const std::string &line : lines_of(read_file(sb->root + "/err"))) {
        if (line.find("Sanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos)
            reports += line + "\n";
    }
    return reports;
}

void sandbox_stop(sandbox *sb)
{
    if (sb->runner <= 0)
        return;
    pid_t init = first_child(sb->runner);
    if (init > 0)
        kill(init, SIGKILL);
    int status;
    bool done = wait_until([&] { return waitpid(sb->runner, &status, WNOHANG) != 0; }, 10);
    if (!done) {
        kill(sb->runner, SIGKILL);
        waitpid(sb->runner, &status, 0);
    }
    sb->runner = -1;
}

int sandbox_wait_exit(sandbox *sb, double seconds)
{
    std::string path = sb->root + "/exit";
    if (!wait_until([&] { return !read_file(path).empty(); }, seconds))
        return -1;
    return atoi(read_file(path).c_str());
}

std::vector<start_line> start_lines(const sandbox *sb, const std::string &prog)
{
    std::vector<start_line> parsed;
    for (const std::string &line : lines_of(read_file(sb->bin + "/starts." + prog))) {
        size_t fds = line.find(" | fds=");
        size_t forked = line.find(" | forked=");
        if (fds == std::string::npos || forked == std::string::npos) {
            parsed.push_back({line, "", -1});
            continue;
        }
        parsed.push_back({line.substr(0, fds), line.substr(fds + 7, forked - fds - 7),
                          atoll(line.c_str() + forked + 10)});
    }
    return parsed;
}

std::vector<std::string> starts(const sandbox *sb, const std::string &prog)
{
    std::vector<std::string> args;
    for (const start_line &s : start_lines(sb, prog))
        args.push_back(s.args);
    return args;
}

std::string console(const sandbox *sb) { return read_file(sb->root + "/out"); }

std::string run_file(const sandbox *sb) { return read_file(sb->uci + "/" + sb->name + ".run"); }

bool wait_until(const std::function<bool()> &ready, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string sandbox_progress(const sandbox *sb)
{
    // Sizes by path: the run file may shrink as it is cut, and a new file is
    // a step too.
    std::string mark;
    auto note = [&](const std::string &path) {
        std::error_code err;
        uintmax_t size = std::filesystem::file_size(path, err);
        mark += path + "=" + (err ? "-" : std::to_string(size)) + "\n";
    };
    std::error_code err;
    for (std::filesystem::recursive_directory_iterator it(sb->bin, err), end; !err && it != end;
         it.increment(err)) {
        if (it->is_regular_file(err))
            note(it->path().string());
    }
    note(sb->root + "/out");
    note(sb->uci + "/" + sb->name + ".run");
    return mark;
}

bool wait_while_going(const sandbox *sb, const std::function<bool()> &ready, double stall,
                      double most)
{
    auto now = std::chrono::steady_clock::now();
    auto last_step = now;
    auto deadline = now + std::chrono::duration<double>(most);
    std::string mark = sandbox_progress(sb);
    for (;;) {
        if (ready())
            return true;
        now = std::chrono::steady_clock::now();
        std::string seen = sandbox_progress(sb);
        if (seen != mark) {
            mark = seen;
            last_step = now;
        }
        if (now > deadline || now - last_step > std::chrono::duration<double>(stall))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

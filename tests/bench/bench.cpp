// Measures watchd side by side with runit and s6 on the same machine in one
// run: memory, binary size, idle system calls, restart overhead, the cost of
// starting a child against the descriptor limit, and the restart of all
// programs. Run by scripts/bench inside a private mount and PID namespace
// with its own /tmp; it prints one table in Markdown.
//   bench WATCHD BENCHPROG STAMP TABLE_OUT
#include "supervisor/supervisor.h"
#include "test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Ties the processes of the benchmark together: the supervised programs append their clock
// readings to files here, and main times restarts by reading them back. The programs spell out the
// same path themselves, so both must change together.
static const std::string BENCH = "/tmp/bench";

// The stream is a temporary, so the file is written and closed before its mode is set. Setting the
// mode afterwards makes it exact, whatever the umask.
static void spill(const std::string &path, const std::string &text, fs::perms mode = fs::perms(0644))
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// Reads the same system-wide clock that the programs stamp with, which is what lets a time taken
// here be subtracted from one written by another process.
static long long now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Stamps are appended, so back() is the newest and size() counts the starts so far. An empty
// result means that the program has not stamped yet.
static std::vector<long long> stamps(const std::string &what, const std::string &name)
{
    std::vector<long long> all;
    std::stringstream s(read_file(BENCH + "/" + what + "." + name));
    for (long long v; s >> v;)
        all.push_back(v);
    return all;
}

// The condition is tested before the deadline, so one that already holds succeeds at once. The 2
// ms poll does not blur the restart figures, as those come from the stamps and not from when the
// wait ended.
static bool wait_for(const std::function<bool()> &ready, double seconds)
{
    auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives (2 + 3) /
// 2 = 2.5. No samples give -1, which the table then shows.
static double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The kernel lists children per thread; this reads the list of the main thread, whose id equals
// the pid.
static std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    std::stringstream s(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                              "/children"));
    for (pid_t k; s >> k;)
        kids.push_back(k);
    return kids;
}

// The kernel ends the name with a newline, cut off here, and keeps at most 15 characters of it, so
// program names must stay shorter than that to be matched.
static std::string comm_of(pid_t pid)
{
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    return c.substr(0, c.find('\n'));
}

// The running program of that name below the supervisor, searched two levels down.
static pid_t program_pid(pid_t supervisor, const std::string &name)
{
    for (pid_t kid : children_of(supervisor)) {
        if (comm_of(kid) == name)
            return kid;
        // runit and s6 put one supervising process per service between themselves and the program,
        // while watchd's programs are its direct children.
        for (pid_t grandkid : children_of(kid)) {
            if (comm_of(grandkid) == name)
                return grandkid;
        }
    }
    // No match gives 0, which callers must test before kill(), where 0 would mean the caller's own
    // process group.
    return 0;
}

// Finds the field only at the start of a line, so a longer name ending in the same letters does
// not match. The first line has no newline before it and needs the second test. For "VmRSS:  1234
// kB" the offset moves past the five letters and the colon, and atol skips the blanks to read
// 1234. A missing field counts as 0.
static long kb_field(const std::string &text, const std::string &field)
{
    size_t at = text.find("\n" + field + ":");
    if (at == std::string::npos && text.compare(0, field.size() + 1, field + ":") == 0)
        at = 0;
    else if (at != std::string::npos)
        at += 1;
    else
        return 0;
    return atol(text.c_str() + at + field.size() + 1);
}

// Sums over a group of processes, in the kB that /proc reports.
struct memory {
    long rss_kb = 0;
    long private_kb = 0;
    int processes = 0;
};

// Resident pages shared between processes are counted once for each of them, so the resident sum
// can exceed the memory really used. The private sum has no such overlap.
static memory memory_of(const std::vector<pid_t> &pids)
{
    memory m;
    for (pid_t pid : pids) {
        std::string dir = "/proc/" + std::to_string(pid);
        m.rss_kb += kb_field(read_file(dir + "/status"), "VmRSS");
        std::string rollup = read_file(dir + "/smaps_rollup");
        m.private_kb += kb_field(rollup, "Private_Clean") + kb_field(rollup, "Private_Dirty");
        m.processes++;
    }
    return m;
}

// Sizes in bytes; libs holds the library names, separated by commas, for the table.
struct size_figure {
    long binaries = 0;
    long libraries = 0;
    std::string libs;
};

// Stripped sizes of the binaries, and of the shared libraries they need.
static size_figure size_of(const std::vector<std::string> &binaries)
{
    size_figure f;
    // Keyed by file name, so a library that two binaries share is counted once, and the names come
    // out sorted.
    std::map<std::string, long> libs;
    for (const std::string &bin : binaries) {
        std::string stripped = BENCH + "/stripped";
        // Strips into a scratch copy, overwritten for each binary, and leaves the installed file
        // as it is.
        command_output("strip -o " + stripped + " " + bin + " 2>/dev/null");
        f.binaries += static_cast<long>(fs::file_size(stripped));
        std::stringstream ldd(command_output("ldd " + bin + " 2>/dev/null"));
        for (std::string line; std::getline(ldd, line);) {
            // Lines without a resolved path, such as the kernel's virtual library, have no file to
            // measure here.
            size_t arrow = line.find("=> /");
            if (arrow == std::string::npos)
                continue;
            // In "libc.so.6 => /lib/libc.so.6 (0x1)" the arrow is at 10, so the path starts at 13
            // and runs to the blank at 27: 27 - 10 - 3 = 14 characters.
            std::string path = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
            std::string name = fs::path(path).filename().string();
            libs[name] = static_cast<long>(fs::file_size(fs::canonical(path)));
        }
    }
    for (const auto &[name, size] : libs) {
        f.libraries += size;
        f.libs += (f.libs.empty() ? "" : ", ") + name;
    }
    return f;
}

// Returns once the fork is done, so a program that cannot be executed still yields a pid here;
// main notices it only by the start stamps that fail to appear. A failed fork gives -1.
static pid_t start_process(const std::vector<std::string> &argv, const std::string &cwd,
                           const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        FILE *f = freopen(out.c_str(), "w", stdout);
        (void)f;
        dup2(1, 2);
        std::vector<char *> raw;
        for (const std::string &a : argv)
            raw.push_back(const_cast<char *>(a.c_str()));
        raw.push_back(nullptr);
        // Searches PATH for a bare name, as runsvdir and s6-svscan are given, and takes a name
        // with a slash as it is.
        execvp(raw[0], raw.data());
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    return pid;
}

// System calls of the processes (every thread) over the given seconds.
static std::pair<long, std::string> idle_calls(const std::vector<pid_t> &pids, int seconds,
                                               const std::string &tag)
{
    std::string out = BENCH + "/idle." + tag;
    // The interrupt makes strace detach and write its summary; the traced processes go on running.
    std::string command = "timeout -s INT " + std::to_string(seconds) + " strace -f -c -o " + out;
    for (pid_t pid : pids) {
        // Names each thread that exists now; -f adds those started during the window.
        for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
            command += " -p " + task.path().filename().string();
    }
    command_output(command + " >/dev/null 2>&1");
    long total = 0;
    std::string names;
    std::stringstream s(read_file(out));
    for (std::string line; std::getline(s, line);) {
        std::stringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // Keeps the rows of the summary and drops its heading, rules and short lines. In "0.00
        // 0.000000 0 3 read" the calls are the fourth word; an error count may follow it, so the
        // name is taken from the end of the row.
        if (w.size() < 5 || w[0] == "%" || w[0][0] == '-')
            continue;
        if (w.back() == "total") {
            total = atol(w[3].c_str());
        } else {
            names += (names.empty() ? "" : " ") + w.back() + "×" + w[3];
        }
    }
    return {total, names};
}

// One supervisor under test. The prefix leads to its programs' names, and so to their stamp files
// and processes.
struct supervisor_setup {
    std::string label;
    std::string prefix;   // program names: prefix + 1..4
    pid_t pid = 0;
    std::vector<pid_t> processes() const
    {
        std::vector<pid_t> all = {pid};
        // The children of watchd are the programs themselves and stay out of its figures, while
        // those of runit and s6 are their own per-service supervisors and count. The labels are
        // compared as text, so rewording one in main changes what is measured.
        if (label != "watchd" && label != "watchd, one watched")
            for (pid_t kid : children_of(pid))
                all.push_back(kid);
        return all;
    }
};

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: bench WATCHD BENCHPROG STAMP TABLE_OUT\n");
        return 2;
    }
    const std::string watchd = argv[1], prog = argv[2], stamp = argv[3], table_out = argv[4];
    // The copies below refuse to overwrite and throw instead, so the directory must not hold the
    // files of an earlier run.
    fs::create_directories(BENCH);

    // Four long-running programs under each supervisor, each with names of its own.
    auto watchd_dir = [&](const std::string &dir, const std::string &exe, const std::string &prefix,
                          bool watch_first) {
        fs::create_directories(dir);
        fs::copy_file(watchd, dir + "/" + exe);
        std::string list;
        for (int i = 1; i <= 4; i++) {
            std::string name = prefix + std::to_string(i);
            fs::copy_file(prog, dir + "/" + name);
            // With the prefix h and watch_first set, the list begins
            // {"base":"h1","excheck":true},{"base":"h2"}, so just the first program is watched.
            list += std::string(i > 1 ? "," : "") + "{\"base\":\"" + name + "\"" +
                    (watch_first && i == 1 ? ",\"excheck\":true" : "") + "}";
        }
        spill(dir + "/config", "{\"__watch\":{\"processes\":[" + list + "]}}");
    };
    watchd_dir(BENCH + "/wa", "watchd", "w", false);
    watchd_dir(BENCH + "/wb", "watchdhb", "h", true);
    watchd_dir(BENCH + "/wc", "watchdra", "c", false);
    for (const std::string &kind : {std::string("runit"), std::string("s6")}) {
        std::string prefix = kind == "runit" ? "r" : "s";
        fs::create_directories(BENCH + "/" + kind + "/bin");
        for (int i = 1; i <= 4; i++) {
            std::string name = prefix + std::to_string(i);
            std::string service = BENCH + "/" + kind + "/scan/" + name;
            fs::create_directories(service);
            fs::copy_file(prog, BENCH + "/" + kind + "/bin/" + name);
            // The exec replaces the shell, so the program becomes the direct child of the
            // service's supervisor and carries its own name, as program_pid expects. The script
            // has to be executable.
            spill(service + "/run", "#!/bin/sh\nexec " + BENCH + "/" + kind + "/bin/" + name + "\n",
                  fs::perms(0755));
        }
    }

    supervisor_setup wa{"watchd", "w"}, wb{"watchd, one watched", "h"}, wc{"watchd (restart all)", "c"};
    supervisor_setup runit{"runit", "r"}, s6{"s6", "s"};
    // The watched watchd's idle window is counted from here, so this must be read before the
    // supervisors start.
    auto t0 = clock_type::now();
    wa.pid = start_process({BENCH + "/wa/watchd"}, "/", BENCH + "/wa.out");
    wb.pid = start_process({BENCH + "/wb/watchdhb"}, "/", BENCH + "/wb.out");
    wc.pid = start_process({BENCH + "/wc/watchdra"}, "/", BENCH + "/wc.out");
    runit.pid = start_process({"runsvdir", BENCH + "/runit/scan"}, "/", BENCH + "/runit.out");
    s6.pid = start_process({"s6-svscan", BENCH + "/s6/scan"}, "/", BENCH + "/s6.out");
    for (const supervisor_setup *s : {&wa, &wb, &wc, &runit, &s6}) {
        for (int i = 1; i <= 4; i++) {
            std::string name = s->prefix + std::to_string(i);
            // A start stamp proves that the program itself runs, which a pid from start_process
            // does not.
            if (!wait_for([&] { return !stamps("start", name).empty(); }, 15)) {
                fprintf(stderr, "bench: %s never started %s\n", s->label.c_str(), name.c_str());
                return 1;
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Memory of the supervisor processes alone, programs excluded.
    memory mem_watchd = memory_of(wa.processes());
    memory mem_runit = memory_of(runit.processes());
    memory mem_s6 = memory_of(s6.processes());

    // Idle work of the watched watchd, over a window that holds its pass at 120 s.
    std::pair<long, std::string> idle_wb;
    // Traces from 90 s to 150 s after t0, alongside the restart samples below. It writes idle_wb,
    // which main must not read before the join.
    std::thread idle_wb_thread([&] {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(90));
        idle_wb = idle_calls(wb.processes(), 60, "wb");
    });

    // Restart overhead: SIGKILL to a program, until its new instance runs, less
    // the supervisor's designed delay. One at a time, so that no measurement
    // competes with another for the CPU: runit's and s6's samples are taken
    // while watchd sleeps through its 10 s.
    std::vector<double> restart_watchd, restart_runit, restart_s6;
    auto kill_program = [&](const supervisor_setup *s, size_t *before) {
        std::string name = s->prefix + "2";
        pid_t pid = 0;
        // Waits for the program to show up under its own name, as a restart may still be under
        // way. The -1 on a timeout tells restarted() to skip the sample.
        if (!wait_for([&] { return (pid = program_pid(s->pid, name)) > 0; }, 5))
            return -1LL;
        *before = stamps("start", name).size();
        // Read before the signal is sent, so the time to deliver it is part of the overhead.
        long long killed_at = now_ns();
        kill(pid, SIGKILL);
        return killed_at;
    };
    auto restarted = [&](const supervisor_setup *s, size_t before, long long killed_at,
                         double delay_s, std::vector<double> *out) {
        std::string name = s->prefix + "2";
        if (killed_at < 0 ||
            !wait_for([&] { return stamps("start", name).size() > before; }, 20))
            return;
        // A kill at 5.000 s and a start at 15.003 s are 10003 ms apart; less a delay of 10 s that
        // leaves 3 ms. A restart that does not come within the 20 s adds no sample, which is why
        // the table prints the counts.
        out->push_back((stamps("start", name).back() - killed_at) / 1e6 - delay_s * 1000);
        // Past both runit's and s6's one second between starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    };
    for (int sample = 0; sample < 10; sample++) {
        size_t before_watchd = 0, before = 0;
        long long watchd_killed = kill_program(&wa, &before_watchd);
        long long at = kill_program(&runit, &before);
        restarted(&runit, before, at, 0, &restart_runit);
        at = kill_program(&s6, &before);
        restarted(&s6, before, at, 0, &restart_s6);
        // Collected last, since this restart is due only 10 s after the kill; the start stamp
        // keeps its exact time however late it is read.
        restarted(&wa, before_watchd, watchd_killed, 10, &restart_watchd);
    }

    // Idle work of the others, once their restarts are over.
    std::pair<long, std::string> idle_wa, idle_runit, idle_s6;
    // The three windows run side by side, each thread writing a result of its own that is read
    // only after the joins.
    std::thread i1([&] { idle_wa = idle_calls(wa.processes(), 60, "wa"); });
    std::thread i2([&] { idle_runit = idle_calls(runit.processes(), 60, "runit"); });
    std::thread i3([&] { idle_s6 = idle_calls(s6.processes(), 60, "s6"); });

    // Meanwhile, work that makes none of those three do anything.
    // Restart of all: one program of the third watchd exits with 160, until
    // all four run again.
    std::vector<double> restart_all;
    for (int sample = 0; sample < 10; sample++) {
        std::vector<size_t> before;
        for (int i = 1; i <= 4; i++)
            before.push_back(stamps("start", "c" + std::to_string(i)).size());
        // Without the program there is nothing to signal; the series ends here and keeps the
        // samples it has.
        pid_t pid = program_pid(wc.pid, "c1");
        if (pid <= 0)
            break;
        // The program answers by stamping its exit and leaving with 160.
        kill(pid, SIGUSR1);
        bool all = wait_for([&] {
            for (int i = 1; i <= 4; i++)
                if (stamps("start", "c" + std::to_string(i)).size() <= before[i - 1])
                    return false;
            return true;
        }, 10);
        if (!all)
            break;
        long long last = 0;
        for (int i = 1; i <= 4; i++)
            last = std::max(last, stamps("start", "c" + std::to_string(i)).back());
        // Runs from the exit stamp of c1 to the latest of the four starts: an exit at 2.000 s and
        // a last start at 2.045 s give 45 ms.
        restart_all.push_back((last - stamps("exit", "c1").back()) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Spawn cost: watchd's own launcher, from before fork to the child's first
    // instruction after exec, at three soft descriptor limits taken in turn so
    // that any drift of the machine falls on all three alike.
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The last entry is the hard limit itself. Only the soft limit is changed below, so it can be
    // raised again on the next turn without privileges.
    const rlim_t softs[] = {1024, 4096, limit.rlim_max};
    std::vector<double> costs[3];
    for (int i = 0; i < 500; i++) {
        for (int k = 0; k < 3; k++) {
            struct rlimit set = {softs[k], limit.rlim_max};
            setrlimit(RLIMIT_NOFILE, &set);
            // Removes the last child's stamp, so that a child that writes none is not credited
            // with the old one.
            unlink((BENCH + "/stamp").c_str());
            long long before = now_ns();
            pid_t pid = spawn_child(stamp.c_str(), "", 0, 0, 0);
            int status;
            // The child must have ended before its stamp is read, or the file could still be
            // missing or empty.
            waitpid(pid, &status, 0);
            std::string text = read_file(BENCH + "/stamp");
            // The difference is in ns, so dividing by 1000 gives the µs of the table.
            if (!text.empty())
                costs[k].push_back((atoll(text.c_str()) - before) / 1e3);
        }
    }
    // Later commands inherit the limit, so the original goes back before they run.
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<std::pair<rlim_t, double>> spawn;
    for (int k = 0; k < 3; k++)
        spawn.push_back({softs[k], median(costs[k])});

    // The joins make the idle results ready to read and keep the archive and strip work below out
    // of the traced windows.
    i1.join();
    i2.join();
    i3.join();
    idle_wb_thread.join();

    // What one plugin install leaves in watchd: the third watchd, between
    // two of its restarts of all, before the install and once its programs
    // run again from the data directory. The archive holds them (one file,
    // three hard links) and 200 kB of plugin.
    memory install_before = memory_of({wc.pid}), install_after;
    long install_kb = 0;
    {
        std::string plugin = BENCH + "/plugin";
        fs::create_directories(plugin);
        fs::copy_file(prog, plugin + "/c1");
        // Links to one file let tar store its contents once.
        for (int i = 2; i <= 4; i++)
            fs::create_hard_link(plugin + "/c1", plugin + "/c" + std::to_string(i));
        command_output("head -c 204800 /dev/urandom >" + plugin + "/plugin.bin && tar -czf " + BENCH +
                       "/plugin.tgz -C " + plugin + " c1 c2 c3 c4 plugin.bin");
        install_kb = static_cast<long>(fs::file_size(BENCH + "/plugin.tgz") / 1024);
        std::vector<size_t> before;
        for (int i = 1; i <= 4; i++)
            before.push_back(stamps("start", "c" + std::to_string(i)).size());
        pid_t pid = program_pid(wc.pid, "c1");
        if (pid > 0)
            kill(pid, SIGUSR2);
        // Without a pid no signal was sent, and the test on the left skips the 30 s wait.
        bool all = pid > 0 && wait_for([&] {
            for (int i = 1; i <= 4; i++)
                if (stamps("start", "c" + std::to_string(i)).size() <= before[i - 1])
                    return false;
            return true;
        }, 30);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // New start stamps alone would also come from a plain restart; the file in the data
        // directory shows that the archive was unpacked.
        if (all && fs::exists(BENCH + "/data/c1"))
            install_after = memory_of({wc.pid});
    }

    size_figure size_watchd = size_of({BENCH + "/wa/watchd"});
    std::string runsv = command_output("command -v runsv"), runsvdir = command_output("command -v runsvdir");
    std::string svscan = command_output("command -v s6-svscan"),
                supervise = command_output("command -v s6-supervise");
    // Cuts a command's output at its first newline, which would otherwise split the shell commands
    // built from the path.
    auto trim = [](std::string s) { return s.substr(0, s.find('\n')); };
    size_figure size_runit = size_of({trim(runsvdir), trim(runsv)});
    size_figure size_s6 = size_of({trim(svscan), trim(supervise)});

    char buf[512];
    std::string t;
    // Formats through the shared buffer, so a row is cut at 511 bytes. The arguments go to
    // snprintf unchanged: text must be passed as c_str(), and numbers must match their format.
    auto row = [&](const char *fmt, auto... args) {
        snprintf(buf, sizeof buf, fmt, args...);
        t += buf;
    };
    // A zero divisor gives 0.00 in the table, not infinity.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    t += "| Measure | watchd | runit | s6 | watchd / runit | watchd / s6 |\n";
    t += "|---|---|---|---|---|---|\n";
    row("| Supervisor processes | 1 | %d (runsvdir + runsv) | %d (s6-svscan + s6-supervise) | | |\n",
        mem_runit.processes, mem_s6.processes);
    row("| Resident set, kB | %ld | %ld | %ld | %.2f | %.2f |\n", mem_watchd.rss_kb,
        mem_runit.rss_kb, mem_s6.rss_kb, ratio(mem_watchd.rss_kb, mem_runit.rss_kb),
        ratio(mem_watchd.rss_kb, mem_s6.rss_kb));
    row("| Private memory, kB | %ld | %ld | %ld | %.2f | %.2f |\n", mem_watchd.private_kb,
        mem_runit.private_kb, mem_s6.private_kb, ratio(mem_watchd.private_kb, mem_runit.private_kb),
        ratio(mem_watchd.private_kb, mem_s6.private_kb));
    row("| Stripped binaries, bytes | %ld | %ld | %ld | %.2f | %.2f |\n", size_watchd.binaries,
        size_runit.binaries, size_s6.binaries, ratio(size_watchd.binaries, size_runit.binaries),
        ratio(size_watchd.binaries, size_s6.binaries));
    row("| Shared libraries needed, bytes | %ld (%s) | %ld (%s) | %ld (%s) | | |\n",
        size_watchd.libraries, size_watchd.libs.c_str(), size_runit.libraries,
        size_runit.libs.c_str(), size_s6.libraries, size_s6.libs.c_str());
    row("| System calls over 60 s idle | %ld | %ld | %ld | | |\n", idle_wa.first, idle_runit.first,
        idle_s6.first);
    row("| System calls over 60 s idle, one program watched | %ld (%s) | | | | |\n", idle_wb.first,
        idle_wb.second.c_str());
    // The three counts are the samples that were kept; a supervisor without one shows -1.00.
    row("| Restart after kill -9, beyond the designed delay, ms (median of %zu/%zu/%zu) | %.2f | "
        "%.2f | %.2f | | |\n",
        restart_watchd.size(), restart_runit.size(), restart_s6.size(), median(restart_watchd),
        median(restart_runit), median(restart_s6));
    row("| Designed delay | 10 s | none once the program ran 1 s | none once 1 s passed since the "
        "last start | | |\n");
    // The 500 in the text repeats the loop count of the spawn measurement, so the two must change
    // together.
    for (const auto &[soft, cost] : spawn)
        row("| Spawn, fork to exec'd program, soft descriptor limit %lu, µs (median of 500) | "
            "%.1f | | | | |\n",
            static_cast<unsigned long>(soft), cost);
    row("| Restart of all four after exit 160, ms (median of %zu) | %.2f | | | | |\n",
        restart_all.size(), median(restart_all));
    row("| Private memory before and after one plugin install (%ld kB archive), kB | %ld, %ld | | | | |\n",
        install_kb, install_before.private_kb, install_after.private_kb);

    printf("%s", t.c_str());
    spill(table_out, t);
    // A setup that never started holds no pid: 0 or -1 would reach a whole
    // process group or every process.
    for (pid_t pid : {wa.pid, wb.pid, wc.pid, runit.pid, s6.pid}) {
        if (pid > 1)
            kill(pid, SIGKILL);
    }
    return 0;
}

// What every test program shares: scratch directories, a private /tmp, whole
// files and a command's output. Used by the unit and black-box tests, the
// scripted program they run, the fuzz targets, the target checks and the
// benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// All that is left to read from the stream.
inline std::string read_stream(FILE *file)
{
    std::string text;
    char buf[4096];
    for (size_t n; file != nullptr && (n = fread(buf, 1, sizeof buf, file)) > 0;)
        text.append(buf, n);
    return text;
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    std::string text = read_stream(file);
    if (file != nullptr)
        fclose(file);
    return text;
}

// Replaces the file with content. false when it could not be written whole.
inline bool write_file(const std::string &path, const std::string &content)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool ok = content.empty() || fwrite(content.data(), content.size(), 1, file) == 1;
    return fclose(file) == 0 && ok;
}

// What the shell command writes on its standard output.
inline std::string command_output(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    std::string text = read_stream(pipe);
    if (pipe != nullptr)
        pclose(pipe);
    return text;
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives this process its own /tmp, for code whose paths are fixed below
// /tmp/.uci: nothing is left on the machine's /tmp, and the private one goes
// away with the process. Needs root; true once it is had.
inline bool private_tmp_taken = false;

inline bool private_tmp()
{
    if (!private_tmp_taken) {
        private_tmp_taken = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
    }
    return private_tmp_taken;
}

// Makes a fresh directory below parent (created when missing) with bin/, the
// program directory, and data/ beside it, as watchd's install lays them out.
// Returns its path, or "" when it cannot be made.
inline std::string make_scratch_dir(const std::string &parent)
{
    std::string path;
    for (size_t at = 1; at <= parent.size(); at++) {
        if (at == parent.size() || parent[at] == '/')
            mkdir(parent.substr(0, at).c_str(), 0755);
    }
    std::string templ = parent + "/watchd-test-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr || mkdir((templ + "/bin").c_str(), 0755) != 0 ||
        mkdir((templ + "/data").c_str(), 0755) != 0)
        return path;
    return templ;
}

// For a process that stays in it to its end (a fuzz target): a private /tmp
// with /tmp/.uci made, and a fresh scratch directory there whose bin/ it
// enters. Aborts when a step fails (a private /tmp needs root), rather than
// touch the machine's /tmp.
inline void enter_private_scratch()
{
    std::string dir;
    if (private_tmp() && mkdir("/tmp/.uci", 0755) == 0)
        dir = make_scratch_dir("/tmp");
    if (dir.empty() || chdir((dir + "/bin").c_str()) != 0) {
        perror("a private /tmp and a scratch directory in it");
        abort();
    }
}

// When the process of a /proc/<pid>/stat file was forked, in ms since boot
// (10 ms steps): the start time the kernel keeps, the 22nd field. -1 when
// the file cannot be read.
inline long long started_ms(const std::string &stat_path)
{
    std::string stat = read_file(stat_path);
    size_t end = stat.rfind(')');
    unsigned long long ticks = 0;
    long hz = sysconf(_SC_CLK_TCK);
    // After the name: the state (field 3), then 18 numbers up to field 22.
    if (end == std::string::npos || hz <= 0 ||
        sscanf(stat.c_str() + end + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &ticks) != 1)
        return -1;
    return static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hz));
}

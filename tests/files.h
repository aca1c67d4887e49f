// File helpers shared by the unit tests, the black-box tests and the scripted
// program they run.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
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

// The fixture of the black-box tests: one sandbox per test, named after it,
// and readers for what watchd leaves behind.
#pragma once

#include "sandbox.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

using strings = std::vector<std::string>;

class Blackbox : public ::testing::Test {
protected:
    sandbox sb;

    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name)
            c = c == '/' ? '_' : c;
        sandbox_init(&sb, name);
    }
    void TearDown() override
    {
        sandbox_stop(&sb);
        EXPECT_EQ(sanitizer_reports(&sb), "");
    }

    void config(const std::string &json) { write_file(sb.bin + "/config", json); }
    void config_programs(const strings &names)
    {
        std::string list;
        for (const std::string &n : names)
            list += (list.empty() ? "" : ",") + std::string("{\"base\":\"") + n + "\"}";
        config("{\"__watch\":{\"processes\":[" + list + "]}}");
    }
    // Waits for the program's times-th start. A wall-clock bound on the whole
    // would have to cover the sped-up delays and every start on top of them,
    // which an emulated or loaded machine slows many times over: instead
    // watchd may take up to seconds for each step it makes (a start of any
    // program, a console line, a line of its run file), so seconds must
    // cover the longest single delay (sped up) and one start, and up to
    // times * seconds in all.
    bool started(const std::string &prog, size_t times, double seconds = 20)
    {
        return going_until([&] { return starts(&sb, prog).size() >= times; }, seconds, times);
    }
    // Waits until ready() holds, up to seconds for each step the run makes and
    // steps * seconds in all (see started).
    bool going_until(const std::function<bool()> &ready, double seconds, size_t steps)
    {
        return wait_while_going(&sb, ready, seconds,
                                seconds * static_cast<double>(std::max<size_t>(steps, 1)));
    }
    std::string record() { return read_file(sb.data + "/.bootchk"); }
};

// Installs with the system's tar or with BusyBox's (WATCHD_TEST_BUSYBOX=1):
// a sandbox of its own for the BusyBox run, which may go beside the GNU one.
class ArchiveInstall : public Blackbox {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name)
            c = c == '/' ? '_' : c;
        const char *busybox = getenv("WATCHD_TEST_BUSYBOX");
        sandbox_init(&sb, name + (busybox != nullptr && strcmp(busybox, "1") == 0 ? "_busybox" : ""));
    }
};

inline const std::regex EVENT_LINE(
    R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] )"
    R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}: (.*)$)");

// The event texts of the run file, timestamps checked and stripped. The
// liveness monitor's lines carry none; a malformed stamp stays in the text.
inline strings events(const std::string &run)
{
    strings texts;
    strings lines = lines_of(run);
    for (size_t i = 1; i < lines.size(); i++) {
        std::smatch m;
        texts.push_back(std::regex_match(lines[i], m, EVENT_LINE) ? std::string(m[3]) : lines[i]);
    }
    return texts;
}

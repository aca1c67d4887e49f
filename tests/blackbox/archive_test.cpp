// Hostile plugin archives against the real watchd and the real tar (GNU's
// here, BusyBox's with WATCHD_TEST_BUSYBOX=1 and on the emulated router): a
// program offers each archive in turn, and nothing outside the data directory
// may change, while the plugin and record already installed stay as they were
// whenever an archive is refused. Archives that stay inside, links included,
// still go in.
#include "fixture.h"
#include "tar_builder.h"

#include <dirent.h>
#include <sstream>
#include <unistd.h>

struct hostile_case {
    const char *name;
    // Links a program (or an install of old) left in the data directory: name
    // and target, "$OUT" standing for the directory outside.
    std::vector<std::pair<std::string, std::string>> planted;
    // One archive per install, in order, "$OUT" in names and targets as above.
    std::vector<std::vector<tar_entry>> installs;
    // For each install, the console line's text after the package's path, or
    // "" when the archive goes in.
    strings refusals;
};

static std::string with_out(std::string text, const std::string &out)
{
    for (size_t at; (at = text.find("$OUT")) != std::string::npos;)
        text.replace(at, 4, out);
    return text;
}

static const std::vector<hostile_case> &hostile_cases()
{
    static const std::vector<hostile_case> cases = {
        {"AbsoluteName", {}, {{{.name = "$OUT/evil", .data = "x"}}}, {"$OUT/evil: an absolute name"}},
        {"ClimbingName", {}, {{{.name = "lib/../../outside/evil", .data = "x"}}},
         {"lib/../../outside/evil: a '..' in its name"}},
        {"AbsoluteSymbolicLink", {}, {{{.name = "l", .type = '2', .link = "$OUT"}}},
         {"l: a symbolic link to an absolute path"}},
        {"ClimbingSymbolicLink", {}, {{{.name = "d/l", .type = '2', .link = "../../outside"}}},
         {"d/l: a symbolic link out of the data directory"}},
        {"AbsoluteHardLink", {}, {{{.name = "h", .type = '1', .link = "$OUT/victim"}}},
         {"h: a hard link to an absolute path"}},
        {"ClimbingHardLink", {}, {{{.name = "h", .type = '1', .link = "../outside/victim"}}},
         {"h: a hard link out of the data directory"}},
        {"HardLinkToNoEarlierMember", {}, {{{.name = "h", .type = '1', .link = "plugin.so"}}},
         {"h: a hard link to no earlier member"}},
        {"Device", {}, {{{.name = "tty", .type = '3'}}}, {"tty: a character device"}},
        {"Fifo", {}, {{{.name = "fifo", .type = '6'}}}, {"fifo: a FIFO"}},
        {"FileThroughALinkOfTheSameArchive", {},
         {{{.name = "l", .type = '2', .link = "../outside"}, {.name = "l/evil", .data = "x"}}},
         {"l: a symbolic link out of the data directory"}},
        // An install leaves a link, the next writes through it: the first is
        // refused, so the second makes a directory of its own.
        {"AbsoluteLinkThenFileThroughIt", {},
         {{{.name = "l", .type = '2', .link = "$OUT"}}, {{.name = "l/evil", .data = "x"}}},
         {"l: a symbolic link to an absolute path", ""}},
        {"RelativeLinkThenFileThroughIt", {},
         {{{.name = "l", .type = '2', .link = "../outside"}}, {{.name = "l/evil", .data = "x"}}},
         {"l: a symbolic link out of the data directory", ""}},
        {"FileThroughAnAbsoluteLinkLeftBehind", {{"abs", "$OUT"}}, {{{.name = "abs/evil", .data = "x"}}},
         {"abs/evil: written through abs, a link out of the data directory"}},
        {"FileThroughARelativeLinkLeftBehind", {{"rel", "../outside"}}, {{{.name = "rel/evil", .data = "x"}}},
         {"rel/evil: written through rel, a link out of the data directory"}},
        {"PluginWithInnerLinksGoesIn", {{"old", "$OUT"}},
         {{{.name = "lib.so.1", .data = "new plugin"}, {.name = "lib.so", .type = '2', .link = "lib.so.1"},
           {.name = "plugins/", .type = '5'}, {.name = "plugins/x.so", .type = '2', .link = "../lib.so"},
           {.name = "lib2.so", .type = '1', .link = "lib.so.1"}}},
         {""}},
    };
    return cases;
}

// The table's name, not its bytes, when a case fails.
inline void PrintTo(const hostile_case &c, std::ostream *os)
{
    *os << c.name;
}

class HostileArchive : public ArchiveInstall, public testing::WithParamInterface<hostile_case> {
protected:
    std::string out_dir() { return sb.root + "/outside"; }
    // Every name below dir, with its size, link count and bytes.
    std::string snapshot(const std::string &dir)
    {
        return command_output("cd '" + dir + "' && find . -exec stat -c '%n %F %s %h' {} + | sort && "
                              "find . -type f -exec cat {} + ");
    }
};

TEST_P(HostileArchive, ChangesNothingOutsideTheDataDirectory)
{
    const hostile_case &c = GetParam();
    const std::string out = out_dir();
    const std::string old_record = R"({"version":"1","plugindata":1})";
    config_programs({"eng"});
    strings plan;
    for (size_t i = 0; i < c.installs.size(); i++) {
        std::string tar;
        std::vector<tar_entry> entries = c.installs[i];
        for (tar_entry &e : entries) {
            e.name = with_out(e.name, out);
            e.link = with_out(e.link, out);
            // Names past the header's 100 bytes go as GNU long names.
            if (e.name.size() > 99)
                e.long_name = e.name;
            if (e.link.size() > 99)
                e.long_link = e.link;
        }
        std::string package = "pkg" + std::to_string(i) + ".tgz";
        plan.push_back("offer 130 " + package);
        ASSERT_TRUE(write_file(sb.bin + "/" + package, gzip_of(tar_of(entries))));
    }
    plan.push_back("run");
    sandbox_program(&sb, "eng", plan);
    // The plugin in place, the programs running from the data directory, and
    // a file outside that the archives aim at.
    ASSERT_EQ(system(("mkdir -p '" + sb.uci + "' '" + sb.data + "' '" + out + "' && cp '" + sb.bin +
                      "/eng' '" + sb.data + "/eng'")
                         .c_str()),
              0);
    ASSERT_TRUE(write_file(sb.data + "/plugin.so", "old plugin"));
    ASSERT_TRUE(write_file(sb.data + "/.bootchk", old_record));
    ASSERT_TRUE(write_file(out + "/victim", "victim bytes"));
    for (const auto &[name, target] : c.planted)
        ASSERT_EQ(symlink(with_out(target, out).c_str(), (sb.data + "/" + name).c_str()), 0);
    const std::string outside_before = snapshot(out);

    sandbox_start(&sb);
    ASSERT_TRUE(started("eng", c.installs.size() + 1));

    strings refused, want;
    for (const std::string &line : lines_of(console(&sb)))
        if (line.rfind("upgrade", 0) == 0)
            refused.push_back(line);
    for (const std::string &r : c.refusals)
        if (!r.empty())
            want.push_back("upgrade refused: /tmp/.uci//vqupgrade.tgz: " + with_out(r, out));
    EXPECT_EQ(refused, want) << console(&sb);
    EXPECT_EQ(snapshot(out), outside_before);
    // Whatever an archive names "evil" lies inside the data directory, if anywhere.
    EXPECT_EQ(command_output("find '" + sb.root + "' -name evil ! -path '" + sb.data + "/*'"), "");
    EXPECT_EQ(read_file(sb.data + "/plugin.so"), "old plugin");
    EXPECT_FALSE(file_exists(sb.uci + "/vqupgrade.tgz"));
    for (const std::string &start : starts(&sb, "eng"))
        EXPECT_EQ(start.rfind("../data//eng", 0), 0u) << start;
    if (c.refusals.back().empty()) {
        // The last archive went in, through the tar under test.
        std::string record = old_record.substr(0, old_record.size() - 1);
        for (const std::string &r : c.refusals)
            if (r.empty())
                record += R"(,"plugindata":1)";
        EXPECT_EQ(record + "}", read_file(sb.data + "/.bootchk"));
    } else {
        EXPECT_EQ(read_file(sb.data + "/.bootchk"), old_record);
    }
}

INSTANTIATE_TEST_SUITE_P(, HostileArchive, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case> &info) { return info.param.name; });

// What the archives that went in left behind: their files inside, whole.
TEST_F(ArchiveInstall, LinksThatStayInsideAreExtractedAsLinks)
{
    config_programs({"eng"});
    sandbox_program(&sb, "eng", {"offer 130 pkg.tgz", "run"});
    const std::vector<tar_entry> plugin = {
        {.name = "lib.so.1", .data = "new plugin"}, {.name = "lib.so", .type = '2', .link = "lib.so.1"},
        {.name = "plugins/", .type = '5'}, {.name = "plugins/x.so", .type = '2', .link = "../lib.so"},
        {.name = "lib2.so", .type = '1', .link = "lib.so.1"}, {.name = "eng", .data = read_file(sb.bin + "/eng"), .mode = 0755}};
    ASSERT_TRUE(write_file(sb.bin + "/pkg.tgz", gzip_of(tar_of(plugin))));
    ASSERT_EQ(system(("mkdir -p '" + sb.uci + "'").c_str()), 0);
    sandbox_start(&sb);

    ASSERT_TRUE(started("eng", 2));
    EXPECT_EQ(starts(&sb, "eng")[1].rfind("../data//eng -r 130", 0), 0u);
    EXPECT_EQ(read_file(sb.data + "/plugins/x.so"), "new plugin");
    struct stat st;
    ASSERT_EQ(lstat((sb.data + "/plugins/x.so").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((sb.data + "/lib2.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(record(), R"({"version":"23.7.20.15","plugindata":1})");
}

// The CPU time of watchd's children that it has waited for (what the check
// and its gzip spent included), in seconds; -1 when watchd is not found.
static double children_cpu_seconds(const sandbox *sb)
{
    std::string stat = read_file("/proc/" + std::to_string(watchd_pid(sb)) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    // After the name: state is field 3; cutime and cstime are fields 16 and 17.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long cutime = 0, cstime = 0;
    for (int i = 3; i <= 17 && fields >> field; i++) {
        if (i == 16)
            cutime = std::stoll(field);
        if (i == 17)
            cstime = std::stoll(field);
    }
    return static_cast<double>(cutime + cstime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A small package whose stream runs on for a gigabyte of zeros after the
// archive's end (gzip members one after another, as gzip -dc reads them):
// the check stops right past the archive's last record, instead of keeping
// the supervision loop busy for as long as the zeros take to unfold.
TEST_F(ArchiveInstall, AStreamThatRunsOnPastItsEndIsRefusedAtOnce)
{
    config_programs({"eng"});
    sandbox_program(&sb, "eng", {"offer 130 pkg.tgz", "run"});
    ASSERT_EQ(system(("mkdir -p '" + sb.uci + "' && head -c 1048576 /dev/zero | gzip -c >'" + sb.root +
                      "/zeros.gz'")
                         .c_str()),
              0);
    const std::string mebibyte = read_file(sb.root + "/zeros.gz");
    ASSERT_FALSE(mebibyte.empty());
    std::string package = gzip_of(tar_of({{.name = "plugin.so", .data = "new plugin"}}));
    for (int i = 0; i < 1024; i++)
        package += mebibyte;
    ASSERT_TRUE(write_file(sb.bin + "/pkg.tgz", package));
    sandbox_start(&sb);

    ASSERT_TRUE(started("eng", 2));
    EXPECT_EQ(count_of(console(&sb), "upgrade refused: /tmp/.uci//vqupgrade.tgz is not a whole archive\n"), 1)
        << console(&sb);
    EXPECT_FALSE(file_exists(sb.data + "/plugin.so"));
    EXPECT_FALSE(file_exists(sb.uci + "/vqupgrade.tgz"));
    // Unfolding the gigabyte takes seconds of CPU anywhere; stopping at the
    // end of the archive's record, a few milliseconds.
    double spent = children_cpu_seconds(&sb);
    printf("stream past its end: refused, the CPU time of watchd's children %.2f s\n", spent);
    EXPECT_GE(spent, 0);
    EXPECT_LT(spent, 1.5) << "the check read on past the archive's end";
}

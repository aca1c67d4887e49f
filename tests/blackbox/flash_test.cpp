// The data directory as a router's flash fails it: too full for an archive,
// turned read-only while watchd runs, a file in its place, or impossible to
// make at start-up. Supervision goes on and each failed install says why.
#include "fixture.h"

class Flash : public Blackbox {
protected:
    // The lines of the console but the restart notices and the reaps of
    // programs killed at the start of a cycle.
    strings console_lines()
    {
        strings lines;
        for (const std::string &line : lines_of(console(&sb)))
            if (line.rfind("Will restart", 0) != 0 && line.rfind("No such pid(", 0) != 0)
                lines.push_back(line);
        return lines;
    }
};

TEST_F(Flash, ArchiveTooBigForTheFlashKeepsThePluginTheProgramsRunFrom)
{
    config_programs({"eng", "aux"});
    sandbox_program(&sb, "eng", {"exit 130 after 300", "run"});
    sandbox_program(&sb, "aux", {"run"});
    // The plugin in place: both programs run from the data directory.
    ASSERT_EQ(system(("mkdir -p '" + sb.uci + "' '" + sb.data + "' '" + sb.root + "/pkg' '" + sb.root + "/plugin' && "
                      "cp '" + sb.bin + "/eng' '" + sb.bin + "/aux' '" + sb.root + "/plugin/' && "
                      "head -c 600000 /dev/urandom > '" + sb.root + "/pkg/big.so' && "
                      "tar -czf '" + sb.uci + "/vqupgrade.tgz' -C '" + sb.root + "/pkg' big.so")
                         .c_str()),
              0);
    const std::string old_record = R"({"version":"1","plugindata":1})";
    write_file(sb.root + "/plugin/.bootchk", old_record);
    // A data directory of the plugin's size and 256 kB more, as an overlay
    // with little room left.
    long kib = 256;
    for (const char *prog : {"eng", "aux"})
        kib += static_cast<long>(read_file(sb.bin + "/" + prog).size() / 1024 + 8);
    sandbox_start(&sb, {.setup = "mount -t tmpfs -o size=" + std::to_string(kib) +
                                 "k tmpfs \"$ROOT/data\" || exit 99\n"
                                 "cp -a \"$ROOT/plugin/.\" \"$ROOT/data/\" || exit 99\n"});

    ASSERT_TRUE(started("eng", 2));
    ASSERT_TRUE(started("aux", 2));
    for (const std::string &start : starts(&sb, "eng"))
        EXPECT_EQ(start.rfind("../data//eng", 0), 0u) << start;
    for (const std::string &start : starts(&sb, "aux"))
        EXPECT_EQ(start.rfind("../data//aux", 0), 0u) << start;
    strings lines = console_lines();
    ASSERT_EQ(lines.size(), 1u) << console(&sb);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("upgrade refused: /tmp/\\.uci//vqupgrade\\.tgz "
                                                      "needs [0-9]+ KiB in \\.\\./data/, [0-9]+ KiB free")))
        << lines[0];
    EXPECT_EQ(read_file(inside(&sb, sb.data + "/.bootchk")), old_record);
    EXPECT_FALSE(file_exists(inside(&sb, sb.data + "/big.so")));
    EXPECT_FALSE(file_exists(sb.uci + "/vqupgrade.tgz"));
}

TEST_F(Flash, DataDirectoryTurnedReadOnlyRefusesInstallsAndChangesNothing)
{
    config_programs({"eng", "aux"});
    sandbox_program(&sb, "eng", {"install 131"});
    sandbox_program(&sb, "aux", {"run"});
    mkdir(sb.data.c_str(), 0755);
    // The data directory turns read-only when the test says so, as UBIFS
    // does after a write error; a writer in the middle of an install makes
    // the remount wait for it.
    sandbox_start(&sb, {.setup = "mount --bind \"$ROOT/data\" \"$ROOT/data\" || exit 99\n"
                                 "( i=0; while [ ! -e \"$ROOT/go-ro\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                 "  i=0; until mount -o remount,bind,ro \"$ROOT/data\" 2>/dev/null; do\n"
                                 "    [ $i -lt 3000 ] || exit; sleep 0.01; i=$((i+1)); done\n"
                                 "  touch \"$ROOT/is-ro\" ) &\n"});
    auto installs = [&] { return read_file(sb.bin + "/count.eng").size(); };
    ASSERT_TRUE(wait_until([&] { return installs() >= 3; }, 30));
    write_file(sb.root + "/go-ro", "");
    ASSERT_TRUE(wait_until([&] { return file_exists(sb.root + "/is-ro"); }, 30));
    std::string record_then = read_file(inside(&sb, sb.data + "/.bootchk"));
    std::string psec_then = read_file(inside(&sb, sb.data + "/psec"));
    size_t lines_then = console_lines().size();
    size_t then = installs();
    size_t aux_then = starts(&sb, "aux").size();
    ASSERT_TRUE(wait_until([&] { return installs() >= then + 3; }, 30));
    EXPECT_TRUE(wait_until([&] { return starts(&sb, "aux").size() >= aux_then + 2; }, 30))
        << "aux is restarted with the cycles";

    EXPECT_NE(record_then, "");
    EXPECT_EQ(read_file(inside(&sb, sb.data + "/.bootchk")), record_then);
    EXPECT_EQ(read_file(inside(&sb, sb.data + "/psec")), psec_then);
    strings after = console_lines();
    ASSERT_GT(after.size(), lines_then + 1);
    // Past the install that the remount may have met halfway, only refusals.
    for (size_t i = lines_then + 1; i < after.size(); i++)
        EXPECT_EQ(after[i], "upgrade refused: ../data/ cannot be written: Read-only file system");
    EXPECT_FALSE(file_exists(sb.root + "/exit")) << "watchd goes on";
}

TEST_F(Flash, FileInPlaceOfTheDataDirectoryLeavesThePlainLayout)
{
    config_programs({"eng", "aux"});
    sandbox_program(&sb, "eng", {"exit 130 after 300", "exit 131 after 300", "run"});
    sandbox_program(&sb, "aux", {"run"});
    write_file(sb.data, "not a directory");
    ASSERT_EQ(system(("mkdir -p '" + sb.uci + "'").c_str()), 0);
    write_file(sb.uci + "/vqupgrade.tgz", "package");
    sandbox_start(&sb, {.setup = "( i=0; while [ $i -lt 3000 ]; do\n"
                                 "  [ -s \"$ROOT/bin/starts.eng\" ] && [ ! -e /tmp/.uci/vqupgrade.tgz ] &&\n"
                                 "    echo package > /tmp/.uci/vqupgrade.tgz; sleep 0.01; i=$((i+1)); done ) &\n"});

    ASSERT_TRUE(started("eng", 3));
    ASSERT_TRUE(started("aux", 3));
    EXPECT_EQ(starts(&sb, "eng"), (strings{"eng", "eng -r 130", "eng -r 131"}));
    EXPECT_EQ(starts(&sb, "aux"), (strings{"aux", "aux -r 130", "aux -r 131"}));
    EXPECT_EQ(console_lines(), (strings{"upgrade refused: ../data/ cannot be written: Not a directory",
                                        "upgrade refused: ../data/ cannot be written: Not a directory"}));
    EXPECT_EQ(read_file(sb.data), "not a directory");
    EXPECT_FALSE(file_exists(sb.root + "/exit")) << "watchd goes on";
}

TEST_F(Flash, DataDirectoryThatCannotBeMadeEndsTheStartWithItsLine)
{
    config_programs({"eng"});
    sandbox_program(&sb, "eng", {"run"});
    // The tree above the data directory read-only, but for the files the
    // sandbox notes watchd's pid and exit in.
    sandbox_start(&sb, {.setup = "mkdir -p /tmp/rw && mount --bind \"$ROOT\" /tmp/rw || exit 99\n"
                                 "touch \"$ROOT/pid\" \"$ROOT/exit\" || exit 99\n"
                                 "mount --bind \"$ROOT\" \"$ROOT\" && mount -o remount,bind,ro \"$ROOT\" || exit 99\n"
                                 "mount --bind /tmp/rw/pid \"$ROOT/pid\" && mount --bind /tmp/rw/exit \"$ROOT/exit\" || exit 99\n"});

    ASSERT_EQ(sandbox_wait_exit(&sb, 20), 0);
    EXPECT_EQ(console(&sb), "mkdir (../data/) error: Read-only file system\n");
    EXPECT_EQ(starts(&sb, "eng"), strings{});
    EXPECT_FALSE(file_exists(sb.data));
}

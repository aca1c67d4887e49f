// The upgrade installer in a scratch directory, with a private /tmp for the
// package it takes from /tmp/.uci.
#include "scratch.h"
#include "supervisor/supervisor.h"
#include "upgrade/upgrade.h"

#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <regex>
#include <set>
#include <sys/statvfs.h>

// Runs install_upgrade, copy_file and save_file on real files and compares the record, the data
// directory, the package and the console text with the wanted ones. The install tests put a
// package below /tmp/.uci, call the installer with a status and look at ../data afterwards;
// SmallData puts a file system of limited size there first. The tables reset these places at the
// start of a row, because the fixtures are set up once per test and not per row. The copy and save
// tests work on files in the current directory and need no private /tmp.
static const char *PACKAGE = "/tmp/.uci//vqupgrade.tgz";
static const char *RECORD = "../data/.bootchk";

// Gives a test an empty package directory in the private /tmp, with helpers to place a package and
// list the data directory.
class Installer : public scratch_test {
protected:
    void SetUp() override
    {
        // This has to come first: the skip returns from SetUp, so the rm -rf below can never reach
        // the machine's own /tmp/.uci.
        if (!private_tmp())
            GTEST_SKIP() << "needs root for a private /tmp";
        scratch_test::SetUp();
        // The package directory as watchd makes it, whatever umask we run with.
        umask(022);
        // The private /tmp lasts as long as the process, so an earlier test's package directory,
        // link or odd mode may still be there.
        system("rm -rf /tmp/.uci && mkdir -p /tmp/.uci");
    }

    // Puts a package of the kind in place; another word, such as "none", writes nothing. A failed
    // ASSERT here returns from this helper only, and the calling test goes on.
    void package(const std::string &kind)
    {
        if (kind == "archive") {
            mkdir("../pkg", 0755);
            write_file("../pkg/plugin.so", "plugin bytes");
            ASSERT_EQ(system("tar -czf /tmp/.uci/vqupgrade.tgz -C ../pkg plugin.so"), 0);
        } else if (kind == "corrupt") {
            write_file(PACKAGE, "not a gzip archive");
        } else if (kind == "bytes") {
            // 5003 bytes with a distinct tail, so a copy that stops early or loses its last part
            // differs from the source.
            write_file(PACKAGE, std::string(5000, 'l') + "end");
        }
    }

    // Hidden names are listed too, so a temporary file beside the record shows up in the
    // comparison. The set makes the order of readdir irrelevant.
    std::set<std::string> data_files()
    {
        std::set<std::string> names;
        DIR *d = opendir("../data");
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        closedir(d);
        return names;
    }
};

TEST_F(Installer, InstallsAndRecordsByStatus)
{
    struct install_case {
        const char *name;
        const char *before;  // the record; nullptr: none
        const char *pkg;     // archive, corrupt, bytes or none
        int code;
        const char *after;   // nullptr: no record
        int upgraded;
    };
    // Members are appended and existing ones stay: a record that has plugindata 1 ends with two of
    // them after a second plugin. With plugindata 0 in front, the appended 1 changes nothing and
    // the answer stays 0. A text that is no JSON object is dropped and a new record begun. Without
    // a package the record is left as it was.
    const install_case cases[] = {
        {"plugin", nullptr, "archive", 130, R"({"version":"23.7.20.15","plugindata":1})", 1},
        {"corrupt plugin", nullptr, "corrupt", 130, R"({"version":"23.7.20.15"})", 0},
        {"lua", nullptr, "bytes", 131, R"({"version":"23.7.20.15","luadata":1})", 0},
        {"other", nullptr, "bytes", 132, R"({"version":"23.7.20.15"})", 0},
        {"other reprints compactly", "{\n \"version\" : \"9\",\n \"x\": [1, 2]\n}", "bytes", 132,
         R"({"version":"9","x":[1,2]})", 0},
        {"second plugin", R"({"version":"23.7.20.15","plugindata":1})", "archive", 130,
         R"({"version":"23.7.20.15","plugindata":1,"plugindata":1})", 1},
        {"first plugindata still decides", R"({"version":"23.7.20.15","plugindata":0})",
         "archive", 130, R"({"version":"23.7.20.15","plugindata":0,"plugindata":1})", 0},
        {"version a number", R"({"version":5})", "bytes", 132,
         R"({"version":5,"version":"23.7.20.15"})", 0},
        {"version added after", R"({"plugindata":1})", "corrupt", 130,
         R"({"plugindata":1,"version":"23.7.20.15"})", 1},
        {"invalid record replaced", "{\"version\":", "bytes", 132, R"({"version":"23.7.20.15"})",
         0},
        {"record not an object", "[1]", "bytes", 132, R"({"version":"23.7.20.15"})", 0},
        {"no package", R"({"plugindata":1})", "none", 130, R"({"plugindata":1})", 0},
        {"no package, no record", nullptr, "none", 131, nullptr, 0},
    };
    for (const install_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The shell's * skips names that begin with a dot, so the record and its temporary file
        // are named separately.
        system("rm -rf ../data/* ../data/.bootchk* /tmp/.uci/*");
        if (c.before != nullptr)
            write_file(RECORD, c.before);
        package(c.pkg);

        install_upgrade(c.code);

        if (c.after == nullptr)
            EXPECT_FALSE(file_exists(RECORD));
        else
            EXPECT_EQ(read_file(RECORD), c.after);
        EXPECT_EQ(bootchk_upgraded(), c.upgraded);
        // The package is gone after every row, also when the archive was corrupt; otherwise the
        // next cycle could meet it again.
        EXPECT_FALSE(file_exists(PACKAGE));
        // The wanted names follow from the row: the record if one is expected, plugin.so only from
        // a real archive, psec only for status 131 with a package. The same bytes under 132 leave
        // just the record.
        std::set<std::string> want;
        if (c.after != nullptr)
            want.insert(".bootchk");
        if (std::string(c.pkg) == "archive")
            want.insert("plugin.so");
        if (c.code == 131 && std::string(c.pkg) == "bytes")
            want.insert("psec");
        EXPECT_EQ(data_files(), want) << "no temporary file left, nothing else written";
    }
}

TEST_F(Installer, LuaPackageIsCopiedWholeWithMode0700)
{
    package("bytes");
    // This umask would turn a requested 0777 into 0755 but leaves 0700 alone, so the check below
    // shows that the narrow mode was asked for.
    umask(022);
    install_upgrade(EXIT_INSTALL_LUA);
    EXPECT_EQ(read_file("../data/psec"), std::string(5000, 'l') + "end");
    struct stat st;
    ASSERT_EQ(stat("../data/psec", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Installer, FailedCopyRecordsNoLuadata)
{
    // A directory in psec's place cannot be written as a file.
    package("bytes");
    ASSERT_EQ(mkdir("../data/psec", 0755), 0);
    testing::internal::CaptureStdout();
    install_upgrade(EXIT_INSTALL_LUA);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 is a starts-with test. The descriptor numbers that follow in the line
    // can differ from run to run, so they are not compared.
    EXPECT_EQ(out.rfind("Failed to read or write, in, ", 0), 0u) << out;
    EXPECT_NE(out.find("\nFailed to copy /tmp/.uci//vqupgrade.tgz to ../data//psec: Is a directory\n"),
              std::string::npos)
        << out;
    // The version is still recorded after the failed copy; only the luadata claim is left out.
    EXPECT_EQ(read_file(RECORD), R"({"version":"23.7.20.15"})");
    EXPECT_FALSE(file_exists(PACKAGE));
}

TEST_F(Installer, PackageFromAPlaceOthersCanWriteIsRefusedAndNothingChanges)
{
    struct refusal {
        const char *name;
        const char *setup;  // shell commands run after the package is in place
        const char *console;
    };
    const char *dir_line =
        "upgrade refused: /tmp/.uci/ is not a directory of ours that only we can write\n";
    const char *file_line = "upgrade refused: /tmp/.uci//vqupgrade.tgz is not a regular file of ours\n";
    // Each row spoils one property, either of the package or of its directory, and the message
    // tells which of the two was refused. Links are refused even when they lead to something of
    // ours.
    const refusal cases[] = {
        {"package owned by another user", "chown 65534 /tmp/.uci/vqupgrade.tgz", file_line},
        {"package a link to a file of ours",
         "mv /tmp/.uci/vqupgrade.tgz /tmp/.uci/real.tgz && ln -s real.tgz /tmp/.uci/vqupgrade.tgz",
         file_line},
        {"directory a link to a directory of ours",
         "mv /tmp/.uci /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/.uci", dir_line},
        {"directory with mode 0777", "chmod 0777 /tmp/.uci", dir_line},
        {"directory writable by its group", "chmod 0775 /tmp/.uci", dir_line},
        {"directory owned by another user", "chown 65534 /tmp/.uci", dir_line},
    };
    const std::string old_record = R"({"version":"1.0","luadata":1})";
    for (const refusal &c : cases) {
        // The refusal must not depend on the status, so every setup is tried with all three.
        for (int code : {EXIT_INSTALL_PLUGIN, EXIT_INSTALL_LUA, EXIT_INSTALL_OTHER}) {
            SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(code));
            // The previous pass may have left /tmp/.uci as a link. rm -rf removes the link and not
            // its target, which is why /tmp/elsewhere is named as well.
            ASSERT_EQ(system("rm -rf ../data/* ../data/.bootchk* /tmp/.uci /tmp/elsewhere && "
                             "mkdir -p /tmp/.uci"),
                      0);
            write_file(RECORD, old_record);
            package("archive");
            // Taken before the setup runs. The later read goes through the links and foreign
            // owners the setup makes, which root can do, so it shows whether the package is still
            // reachable and unchanged.
            std::string bytes = read_file(PACKAGE);
            ASSERT_EQ(system(c.setup), 0);

            testing::internal::CaptureStdout();
            install_upgrade(code);
            fflush(stdout);

            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
            EXPECT_EQ(read_file(RECORD), old_record);
            EXPECT_EQ(data_files(), std::set<std::string>{".bootchk"});
            EXPECT_EQ(read_file(PACKAGE), bytes) << "the package is left where it is";
        }
    }
    // The same package in a place of our own is installed.
    ASSERT_EQ(system("rm -rf /tmp/.uci /tmp/elsewhere && mkdir -p /tmp/.uci"), 0);
    package("archive");
    install_upgrade(EXIT_INSTALL_PLUGIN);
    // The version stays 1.0, as one is added only where the record has no version string.
    EXPECT_EQ(read_file(RECORD), R"({"version":"1.0","luadata":1,"plugindata":1})");
    EXPECT_FALSE(file_exists(PACKAGE));
}

TEST_F(Installer, RecordClaimsNoPluginDataWhileTarRewritesIt)
{
    // A tar ahead of the real one on the PATH notes the record as it lies on
    // disk while the extraction runs.
    std::string real_tar = "/usr/bin/tar";
    if (!file_exists(real_tar))
        real_tar = "/bin/tar";
    ASSERT_EQ(system("mkdir -p /tmp/fakebin"), 0);
    // The script finds the record by a relative path because it inherits the test's working
    // directory. It ends in the real tar by absolute path; a plain "tar" would find the script
    // itself again on the changed PATH.
    write_file("/tmp/fakebin/tar", "#!/bin/sh\ncat ../data/.bootchk > /tmp/during 2>/dev/null\nexec " +
                                       real_tar + " \"$@\"\n");
    ASSERT_EQ(chmod("/tmp/fakebin/tar", 0755), 0);
    std::string old_path = getenv("PATH");
    setenv("PATH", ("/tmp/fakebin:" + old_path).c_str(), 1);

    struct claim_case {
        const char *name;
        const char *before;
        const char *during;
        const char *after;
    };
    // In the first row both spellings of plugindata, the one with value 0 included, are missing
    // while tar runs. Afterwards they are back in their old places with a new plugindata 1 behind
    // them. The luadata claim stays throughout, as a plugin install does not touch psec.
    const claim_case cases[] = {
        {"claims withdrawn", R"({"version":"23.7.20.15","PluginData":1,"luadata":1,"plugindata":0})",
         R"({"version":"23.7.20.15","luadata":1})",
         R"({"version":"23.7.20.15","PluginData":1,"luadata":1,"plugindata":0,"plugindata":1})"},
        {"nothing to withdraw", R"({"version":"23.7.20.15","luadata":1})",
         R"({"version":"23.7.20.15","luadata":1})",
         R"({"version":"23.7.20.15","luadata":1,"plugindata":1})"},
    };
    for (const claim_case &c : cases) {
        SCOPED_TRACE(c.name);
        // /tmp/during goes too: if tar were not run, the row would otherwise read the note of the
        // row before.
        system("rm -rf ../data/* ../data/.bootchk* /tmp/.uci/* /tmp/during");
        write_file(RECORD, c.before);
        package("archive");
        install_upgrade(EXIT_INSTALL_PLUGIN);
        EXPECT_EQ(read_file("/tmp/during"), c.during);
        EXPECT_EQ(read_file(RECORD), c.after);
        EXPECT_EQ(read_file("../data/plugin.so"), "plugin bytes");
    }
    // The environment belongs to the process, so later tests would run the fake tar if it stayed
    // on the PATH.
    setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Installer, TarThatStopsHalfwayLeavesNoClaimOnTheHalfRewrittenPlugin)
{
    // A tar that gets the first bytes of the new plugin out, then meets a
    // full flash; and one that finds no archive and writes nothing.
    ASSERT_EQ(system("mkdir -p /tmp/fakebin"), 0);
    write_file("/tmp/fakebin/tar", "#!/bin/sh\nprintf half > ../data/plugin.so\n"
                                   "echo 'tar: plugin.so: No space left on device'\nexit 2\n");
    ASSERT_EQ(chmod("/tmp/fakebin/tar", 0755), 0);
    std::string old_path = getenv("PATH");
    struct halfway_case {
        const char *name;
        const char *pkg;
        const char *after;
    };
    // In the first row plugin.so changes from "old plugin" to "half", so the old claim must not
    // come back. In the second tar writes nothing, the old plugin is still whole, and its claim
    // returns.
    const halfway_case cases[] = {
        {"archive, tar stops halfway", "archive", R"({"version":"1"})"},
        {"no archive at all, nothing written", "corrupt", R"({"version":"1","plugindata":1})"},
    };
    for (const halfway_case &c : cases) {
        SCOPED_TRACE(c.name);
        system("rm -rf ../data/* ../data/.bootchk* /tmp/.uci/*");
        write_file(RECORD, R"({"version":"1","plugindata":1})");
        write_file("../data/plugin.so", "old plugin");
        // package() runs tar itself to build the archive, so the real one must be found first; the
        // fake goes on the PATH only after that.
        setenv("PATH", old_path.c_str(), 1);
        package(c.pkg);
        // This overwrites the script for good, so the corrupt row has to stay behind the archive
        // row. The file keeps its execute bits, as rewriting an existing file does not change its
        // mode.
        if (std::string(c.pkg) == "corrupt")
            write_file("/tmp/fakebin/tar", "#!/bin/sh\necho 'tar: invalid magic'\nexit 1\n");
        setenv("PATH", ("/tmp/fakebin:" + old_path).c_str(), 1);
        install_upgrade(EXIT_INSTALL_PLUGIN);
        EXPECT_EQ(read_file(RECORD), c.after);
    }
    setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Installer, LuaCopyReplacesWhatAPowerCutLeftAndLeavesNoTemporary)
{
    write_file("../data/psec", "the old package");
    // 0750 differs from the 0700 a first install gives, so the check below can tell a kept mode
    // from a new one.
    chmod("../data/psec", 0750);
    write_file("../data/psec.tmp", "half of a new pack");
    package("bytes");
    install_upgrade(EXIT_INSTALL_LUA);
    EXPECT_EQ(read_file("../data/psec"), std::string(5000, 'l') + "end");
    struct stat st;
    ASSERT_EQ(stat("../data/psec", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "an existing copy keeps its mode";
    EXPECT_EQ(data_files(), (std::set<std::string>{".bootchk", "psec"}));
}

// Built on scratch_test directly: copy_file takes its paths as arguments, so no root is needed.
class CopyFile : public scratch_test {};

TEST_F(CopyFile, VanishedSourceLeavesTheDestinationAlone)
{
    write_file("installed", "the installed package");
    testing::internal::CaptureStdout();
    // The expected text has -1 for both descriptors, so the destination was not even open when the
    // missing source was reported.
    int result = copy_file("vanished", "installed");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to read or write, in, -1, out, -1\n"
              "Failed to copy vanished to installed: No such file or directory\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read_file("installed"), "the installed package");
}

TEST_F(CopyFile, ReportsReadAndWriteErrors)
{
    write_file("src", std::string(5000, 's'));
    write_file("dst", "installed");
    // Linux lets a directory be opened for reading and fails only at the read, which gets past the
    // open and into the copy loop's error path.
    mkdir("a-directory", 0755);
    EXPECT_EQ(copy_file("a-directory", "dst"), -1);  // read fails
    // A write fails: the file size limit stops the copy at 1 kB.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
    // again.
    struct rlimit small = {1024, old_limit.rlim_max};
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, write fails with EFBIG and the copy can report it.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int full = copy_file("src", "dst");
    // Restored before any check, because the limit holds for the whole process and would also cut
    // test output that goes to a file.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(full, -1);
    EXPECT_EQ(read_file("dst"), "installed") << "a failed copy leaves the old one whole";
    EXPECT_FALSE(file_exists("dst.tmp"));
    // A special file in the destination's place (a pipe here, a device
    // alike) is neither written nor replaced.
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    testing::internal::CaptureStdout();
    // Nobody reads the pipe, so a plain blocking open for writing would hang the test here instead
    // of failing.
    EXPECT_EQ(copy_file("src", "pipe"), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Failed to read or write, in, ", 0), 0u);
    struct stat pipe_st;
    ASSERT_EQ(lstat("pipe", &pipe_st), 0);
    EXPECT_TRUE(S_ISFIFO(pipe_st.st_mode));
    testing::internal::CaptureStdout();
    int result = copy_file("src", "no-such-dir/dst");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    // The source did open, so its descriptor is some number that is not compared; the destination
    // shows as -1.
    EXPECT_TRUE(out.rfind("Failed to read or write, in, ", 0) == 0 &&
                out.find(", out, -1\nFailed to copy src to no-such-dir/dst: No such file or directory\n") !=
                    std::string::npos)
        << out;
}

TEST_F(CopyFile, CopiesEveryByteAndKeepsAnExistingMode)
{
    std::string big;
    // 7 and 256 share no factor, so 256 steps give every byte value once, zero included; i = 37
    // gives 259, stored as 3. A copy that treated the data as text would come out different.
    for (int i = 0; i < 100000; i++)
        big += static_cast<char>(i * 7);
    write_file("src", big);
    write_file("dst", "old content that is longer than nothing");
    chmod("dst", 0640);
    EXPECT_EQ(copy_file("src", "dst"), 0);
    EXPECT_EQ(read_file("dst"), big);
    struct stat st;
    ASSERT_EQ(stat("dst", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

class SaveFile : public scratch_test {};

TEST_F(SaveFile, ReplacesTheFileWholeAndLeavesNoTemporary)
{
    write_file("record", "a much longer old record that must not show through");
    // The 7 is the length of {"a":1} without a terminating zero. The old record is longer, so
    // overwriting in place without truncating would leave its tail.
    EXPECT_EQ(save_file("record", "{\"a\":1}", 7), 0);
    EXPECT_EQ(read_file("record"), "{\"a\":1}");
    // ls -A counts hidden names too, so a single entry means that the record is alone. The same
    // count below shows that the failed saves left nothing either.
    EXPECT_EQ(system("test $(ls -A | wc -l) -eq 1"), 0);

    EXPECT_EQ(save_file("no-such-dir/record", "x", 1), -1);
    EXPECT_EQ(save_file("a-dir-in-the-way/", "x", 1), -1);
    EXPECT_EQ(system("test $(ls -A | wc -l) -eq 1"), 0);
}

TEST_F(SaveFile, WhatSitsAtTheTemporaryNameIsReplacedNeverFollowed)
{
    struct in_the_way {
        const char *name;
        const char *setup;  // shell commands that put something at record.tmp
        int want;
    };
    // A save that followed the first link would write over victim. The directory holds an entry,
    // so it cannot be removed like an empty one, and the save has to fail with the old record
    // kept.
    const in_the_way cases[] = {
        {"left by a power cut", "echo '{\"torn' > record.tmp", 0},
        {"link to a file of someone else", "ln -s victim record.tmp", 0},
        {"dangling link", "ln -s nowhere/victim record.tmp", 0},
        {"directory", "mkdir -p record.tmp/x", -1},
    };
    for (const in_the_way &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system("rm -rf ./* && echo precious > victim && echo old > record"), 0);
        ASSERT_EQ(system(c.setup), 0);

        EXPECT_EQ(save_file("record", "new", 3), c.want);
        EXPECT_EQ(read_file("victim"), "precious\n");
        // echo ended the old record with a newline, while save_file writes exactly the three bytes
        // it was given.
        EXPECT_EQ(read_file("record"), c.want == 0 ? "new" : "old\n");
        if (c.want == 0)
            EXPECT_FALSE(file_exists("record.tmp"));
        EXPECT_FALSE(file_exists("nowhere"));
    }
}

// The data directory on a small file system of its own, as a router's overlay
// is: installs that meet a full, read-only or unusable one.
class SmallData : public Installer {
protected:
    // Unmounts twice because a read-only row lays a bind mount over the tmpfs; with less mounted
    // the errors are dropped. This comes before the base fixture's part, as a directory cannot be
    // removed while something is mounted on it.
    void TearDown() override
    {
        system("umount -l ../data 2>/dev/null; umount -l ../data 2>/dev/null");
        Installer::TearDown();
    }

    // A fresh tmpfs of the size on ../data.
    void mount_data(int kib)
    {
        // The old mount has to go first, or rm would empty it and then fail on the busy mount
        // point.
        system("umount -l ../data 2>/dev/null; rm -rf ../data && mkdir ../data");
        ASSERT_EQ(system(("mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs ../data").c_str()), 0);
    }
    // Fills the data directory but for kib KiB.
    void fill_leaving(int kib)
    {
        // cat runs until the file system is full and then fails, which is expected; the closing
        // "true" hides that from the check.
        ASSERT_EQ(system("cat /dev/zero > ../data/fill 2>/dev/null; true"), 0);
        // Gives back kib KiB from the end of the filler: leaving 40 cuts 40960 bytes off. Leaving
        // 0 keeps the file system full to the brim.
        ASSERT_EQ(truncate("../data/fill", std::max(0L, static_cast<long>(filled_size()) - kib * 1024L)), 0);
    }
    off_t filled_size()
    {
        struct stat st;
        return stat("../data/fill", &st) == 0 ? st.st_size : 0;
    }
    // A plugin archive of one file of random bytes.
    void archive_of(int kib)
    {
        // Random bytes do not compress, so the archive is about as big as the plugin, and a cut at
        // 60 KiB really takes away about half of a 120 KiB one.
        ASSERT_EQ(system(("rm -rf ../pkg && mkdir ../pkg && head -c " + std::to_string(kib * 1024) +
                          " /dev/urandom > ../pkg/plugin.so && "
                          "tar -czf /tmp/.uci/vqupgrade.tgz -C ../pkg plugin.so")
                             .c_str()),
                  0);
    }
    unsigned long long free_bytes()
    {
        struct statvfs fs;
        return statvfs("../data", &fs) == 0 ? fs.f_bfree * fs.f_frsize : 0;
    }
    // Runs one install and returns what it printed; an empty string means that nothing was refused
    // or failed.
    std::string install(int code)
    {
        testing::internal::CaptureStdout();
        install_upgrade(code);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(SmallData, ArchiveThatCannotFitIsRefusedBeforeTarTouchesThePlugin)
{
    const std::string old_record = R"({"version":"1.0","plugindata":1})";
    struct fit_case {
        const char *name;
        int old_plugin;   // KiB of the installed plugin.so, 0: none
        int free;         // KiB left free
        int archive;      // KiB of the new plugin.so
        bool cut;         // the archive is cut short
        const char *console;  // regex
    };
    // The room counted is the free space plus what the old plugin gives back. In the first row 40
    // + 64 is about 104 KiB, too little for 120; in the third 40 + 100 is about 140 and the
    // archive goes in. The cut archive has room to spare, so only its being cut can refuse it.
    const fit_case cases[] = {
        {"too big, plugin installed", 64, 40, 120, false,
         R"(upgrade refused: /tmp/\.uci//vqupgrade\.tgz needs 12[48] KiB in \.\./data/, 10[0-9] KiB free\n)"},
        {"too big, empty data directory", 0, 40, 120, false,
         R"(upgrade refused: /tmp/\.uci//vqupgrade\.tgz needs 12[48] KiB in \.\./data/, [34][0-9] KiB free\n)"},
        {"fits in what the old plugin gives back", 100, 40, 120, false, ""},
        {"cut short, plugin installed", 64, 200, 120, true,
         R"(upgrade refused: /tmp/\.uci//vqupgrade\.tgz is not a whole archive\n)"},
    };
    for (const fit_case &c : cases) {
        SCOPED_TRACE(c.name);
        mount_data(512);
        system("rm -rf /tmp/.uci/*");
        std::string old_plugin;
        if (c.old_plugin > 0) {
            old_plugin = std::string(static_cast<size_t>(c.old_plugin) * 1024, 'o');
            write_file("../data/plugin.so", old_plugin);
            write_file(RECORD, old_record);
        }
        archive_of(c.archive);
        if (c.cut)
            ASSERT_EQ(truncate(PACKAGE, 60 * 1024), 0);
        std::string new_plugin = read_file("../pkg/plugin.so");
        // Filled last, so that the plugin and the record are already paid for and c.free is what
        // really remains.
        fill_leaving(c.free);

        std::string out = install(EXIT_INSTALL_PLUGIN);

        EXPECT_FALSE(file_exists(PACKAGE));
        if (c.console[0] == '\0') {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(read_file("../data/plugin.so") == new_plugin);
            // Drops the closing brace of the old record and appends the second plugindata member.
            EXPECT_EQ(read_file(RECORD), old_record.substr(0, old_record.size() - 1) + R"(,"plugindata":1})");
            continue;
        }
        EXPECT_TRUE(std::regex_match(out, std::regex(c.console))) << out;
        EXPECT_TRUE(read_file("../data/plugin.so") == old_plugin) << "the plugin the programs run is whole";
        EXPECT_EQ(read_file(RECORD), c.old_plugin > 0 ? old_record : "");
        // read_file gives "" for a missing file as well as an empty one, so the check above could
        // not tell an absent record from an empty one.
        EXPECT_EQ(file_exists(RECORD), c.old_plugin > 0);
        // Once the room is there, the same archive goes in.
        system("rm -f ../data/fill");
        // The refused package was removed, so a new one is needed. It holds new random bytes,
        // which is why the comparison below reads ../pkg/plugin.so again.
        archive_of(c.archive);
        EXPECT_EQ(install(EXIT_INSTALL_PLUGIN), "");
        EXPECT_TRUE(read_file("../data/plugin.so") == read_file("../pkg/plugin.so"));
        EXPECT_EQ(bootchk_upgraded(), 1);
    }
}

TEST_F(SmallData, FullDuringTheCopyOrTheSaveKeepsTheOldFilesAndEatsNoSpace)
{
    const std::string old_record = R"({"version":"1.0","luadata":1})";
    const std::string old_psec = "the psec the router runs";
    const std::string copy_line =
        "Failed to copy /tmp/.uci//vqupgrade.tgz to ../data//psec: No space left on device\n";
    const std::string save_line = "Failed to save ../data//.bootchk: No space left on device\n";
    struct full_case {
        const char *name;
        int code;
        int free;  // KiB left free
        std::string console;
    };
    const full_case cases[] = {
        // The copy fails, and so does the record's rewrite: the brim is reached.
        {"copy to psec", EXIT_INSTALL_LUA, 0, copy_line + save_line},
        {"save of the record", EXIT_INSTALL_OTHER, 0, save_line},
    };
    for (const full_case &c : cases) {
        SCOPED_TRACE(c.name);
        mount_data(256);
        system("rm -rf /tmp/.uci/*");
        write_file(RECORD, old_record);
        write_file("../data/psec", old_psec);
        fill_leaving(c.free);
        unsigned long long before = free_bytes();
        // Repeated so that a temporary file or space lost in each failure would add up and show in
        // the free space below.
        for (int attempt = 0; attempt < 3; attempt++) {
            package("bytes");
            EXPECT_EQ(install(c.code), c.console);
            EXPECT_FALSE(file_exists(PACKAGE));
        }
        EXPECT_EQ(read_file(RECORD), old_record);
        EXPECT_EQ(read_file("../data/psec"), old_psec);
        EXPECT_EQ(data_files(), (std::set<std::string>{".bootchk", "psec", "fill"}))
            << "no temporary file left";
        EXPECT_EQ(free_bytes(), before) << "failed installs leave the space as it was";
        // Once there is room, the next install goes in.
        system("rm -f ../data/fill");
        package("bytes");
        EXPECT_EQ(install(c.code), "");
        if (c.code == EXIT_INSTALL_LUA) {
            EXPECT_EQ(read_file("../data/psec"), std::string(5000, 'l') + "end");
            // The new claim goes behind the old one, so luadata appears twice.
            EXPECT_EQ(read_file(RECORD), R"({"version":"1.0","luadata":1,"luadata":1})");
        }
    }
}

TEST_F(SmallData, DataDirectoryThatCannotBeWrittenRefusesEveryInstall)
{
    struct unusable_case {
        const char *name;
        const char *setup;  // shell commands that spoil ../data
        const char *console;
    };
    const unusable_case cases[] = {
        {"read-only", "mount --bind ../data ../data && mount -o remount,bind,ro ../data",
         "upgrade refused: ../data/ cannot be written: Read-only file system\n"},
        {"a regular file in its place", "umount -l ../data; rm -rf ../data && echo x > ../data",
         "upgrade refused: ../data/ cannot be written: Not a directory\n"},
    };
    for (const unusable_case &c : cases) {
        for (int code : {EXIT_INSTALL_PLUGIN, EXIT_INSTALL_LUA, EXIT_INSTALL_OTHER}) {
            SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(code));
            mount_data(256);
            write_file(RECORD, R"({"version":"1.0","plugindata":1})");
            write_file("../data/psec", "old psec");
            ASSERT_EQ(system(c.setup), 0);
            // Joins three reads so that one comparison serves both rows. With the directory in
            // place the first two carry the content and the last gives ""; with a regular file
            // there only the last does.
            std::string before = read_file("../data/.bootchk") + read_file("../data/psec") +
                                 read_file("../data");
            package(code == EXIT_INSTALL_PLUGIN ? "archive" : "bytes");

            EXPECT_EQ(install(code), c.console);

            EXPECT_EQ(read_file("../data/.bootchk") + read_file("../data/psec") + read_file("../data"),
                      before);
            EXPECT_FALSE(file_exists("../data/plugin.so"));
            // Here the refused package is removed, unlike the one refused over its owner or mode,
            // which stays.
            EXPECT_FALSE(file_exists(PACKAGE));
            // Peels off both possible mounts and removes what is left, be it the directory or the
            // regular file, so the next pass starts from an empty ../data.
            system("umount -l ../data 2>/dev/null; umount -l ../data 2>/dev/null; rm -rf ../data; mkdir ../data");
        }
    }
}

// The boot-check record and version texts.
#include "scratch.h"
#include "upgrade/upgrade.h"

// Puts hand-written records at ../data/.bootchk and checks the answers of bootchk_upgraded and
// clear_bootchk. The path is relative, so both tests depend on the fixture leaving the process in
// a directory with data/ beside it.
class BootchkRecord : public scratch_test {};

TEST_F(BootchkRecord, UpgradedOnlyWithAStringVersionAndPlugindataOne)
{
    struct record_case {
        const char *name;
        const char *record;  // nullptr: no file
        int want;
    };
    // Member names match in any case and the first of two equal names decides: plugindata 0
    // followed by plugindata 1 answers 0. 1.5 counts as one, while 2 and the string "1" do not.
    const record_case cases[] = {
        {"no record", nullptr, 0},
        {"installed", R"({"version":"23.7.20.15","plugindata":1})", 1},
        {"no version", R"({"plugindata":1})", 0},
        {"version a number", R"({"version":5,"plugindata":1})", 0},
        {"empty version", R"({"version":"","plugindata":1})", 1},
        {"first plugindata decides", R"({"version":"1","plugindata":0,"plugindata":1})", 0},
        {"names in capitals", R"({"VERSION":"1","PLUGINDATA":1})", 1},
        {"plugindata true", R"({"version":"1","plugindata":true})", 1},
        {"plugindata 1.5", R"({"version":"1","plugindata":1.5})", 1},
        {"plugindata a string", R"({"version":"1","plugindata":"1"})", 0},
        {"plugindata 2", R"({"version":"1","plugindata":2})", 0},
        {"not an object", "[1]", 0},
        {"zero bytes", "", 0},
        {"torn by a power cut", R"({"version":"23.7.20.15","plugin)", 0},
        {"formatted", "{\n  \"version\": \"1\",\n  \"plugindata\": 1\n}\n", 1},
    };
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "no record" row, which writes nothing, would read whatever lay there
        // before.
        unlink("../data/.bootchk");
        if (c.record != nullptr)
            write_file("../data/.bootchk", c.record);
        EXPECT_EQ(bootchk_upgraded(), c.want);
    }
}

TEST_F(BootchkRecord, ClearAnswersOneOnlyWhenTheRecordIsGone)
{
    EXPECT_EQ(clear_bootchk(), 0);

    // The answer is about the removal and not the content, so a record of zero bytes still gives
    // 1.
    write_file("../data/.bootchk", "");
    EXPECT_EQ(clear_bootchk(), 1);
    EXPECT_FALSE(file_exists("../data/.bootchk"));

    // Readable but not removable: later cycles would fail the same way forever.
    ASSERT_EQ(mkdir("../data/.bootchk", 0755), 0);
    // A directory with a file in it can be removed by neither unlink nor rmdir.
    write_file("../data/.bootchk/inside", "x");
    EXPECT_EQ(clear_bootchk(), 0);
    EXPECT_TRUE(file_exists("../data/.bootchk"));
}

// JSON file access: loading files and reading members.
#include "config/config.h"
#include "scratch.h"

#include <climits>
#include <cstdint>
#include <unistd.h>

// Checks load_json_file on files in the scratch directory, then the member readers on a tree
// parsed from a literal. Files are written and loaded by relative name, so the fixture has to make
// the scratch directory current first. Trees are held in a json_ptr, and the readers borrow its
// raw pointer.
class LoadJsonFile : public scratch_test {};

TEST_F(LoadJsonFile, GivesNothingForWhatIsNotAJsonFile)
{
    write_file("empty", "");
    write_file("blank", " \n\t\r ");
    write_file("broken", "{\"a\":");
    write_file("words", "hello");
    mkdir("a-directory", 0755);
    for (const char *path : {"missing", "empty", "blank", "broken", "words", "a-directory",
                             "/proc/self/status" /* size 0, though it reads as text */}) {
        SCOPED_TRACE(path);
        json_ptr tree(load_json_file(path));
        EXPECT_FALSE(tree);
    }
}

TEST_F(LoadJsonFile, GivesNothingForAFileTooLargeForTheAddressSpace)
{
    if (SIZE_MAX > UINT32_MAX)
        GTEST_SKIP() << "a 64-bit process could read these files whole";
    // Sparse: JSON text, then a hole up to the size. Read in part, the text
    // would parse.
    for (unsigned long long size : {(1ULL << 32) - 1, (1ULL << 32) + 16}) {
        // The first size is the largest 32-bit size_t, so one byte added for a terminator would
        // wrap to 0. The second cut to 32 bits is 16, enough for the 14 bytes of text to parse.
        SCOPED_TRACE(size);
        ASSERT_TRUE(write_file("huge", "{\"base\":\"eng\"}"));
        ASSERT_EQ(truncate("huge", static_cast<off_t>(size)), 0);
        json_ptr tree(load_json_file("huge"));
        EXPECT_FALSE(tree);
    }
}

TEST_F(LoadJsonFile, ParsesTheFirstValueAndIgnoresTheRest)
{
    // The byte 0x01 is not JSON whitespace, yet it must be skipped like the newline after it.
    write_file("trailing", "\x01\n {\"base\":\"eng\"} and then some text {");
    json_ptr tree(load_json_file("trailing"));
    ASSERT_TRUE(tree);
    EXPECT_STREQ(json_get_string(tree.get(), "base"), "eng");

    write_file("array", "[1,2]");
    json_ptr array(load_json_file("array"));
    ASSERT_TRUE(array);
    // Array elements have no names, so key "0" finds nothing instead of the element 1.
    EXPECT_EQ(json_get_int(array.get(), "0"), 0);
}

TEST(JsonGetters, WhatEachKindOfMemberYields)
{
    json_ptr tree(cJSON_Parse(R"({"s":"text","e":"","n":1.9,"m":-1.9,"big":3e10,"small":-3e10,
        "t":true,"f":false,"z":null,"o":{"s":"in"},"a":[1],"one":"1","EXCHECK":true,
        "dup":5,"dup":"second"})"));
    ASSERT_TRUE(tree);
    const cJSON *t = tree.get();

    struct getter_case {
        const char *key;
        const char *string;
        int32_t integer;
        int is_true;
    };
    // Fractions are cut toward zero (-1.9 gives -1), 3e10 is clamped to INT_MAX, and names match
    // in either case.
    const getter_case cases[] = {
        {"missing", nullptr, 0, 0}, {"s", "text", 0, 0},        {"e", "", 0, 0},
        {"n", nullptr, 1, 0},       {"m", nullptr, -1, 0},      {"big", nullptr, INT_MAX, 0},
        {"small", nullptr, INT_MIN, 0}, {"t", nullptr, 1, 1},   {"f", nullptr, 0, 0},
        {"z", nullptr, 0, 0},       {"o", nullptr, 0, 0},       {"a", nullptr, 0, 0},
        {"one", "1", 0, 0},         {"excheck", nullptr, 1, 1}, {"S", "text", 0, 0},
        {"dup", nullptr, 5, 0},  // only the first member of a name counts
    };
    for (const getter_case &c : cases) {
        SCOPED_TRACE(c.key);
        const char *s = json_get_string(t, c.key);
        // Null means no string member; an empty string member must come back as "" instead.
        if (c.string == nullptr)
            EXPECT_EQ(s, nullptr);
        else
            EXPECT_STREQ(s, c.string);
        EXPECT_EQ(json_get_int(t, c.key), c.integer);
        EXPECT_EQ(json_is_true(t, c.key), c.is_true);
    }
    EXPECT_EQ(json_get_string(nullptr, "s"), nullptr);
    EXPECT_EQ(json_get_int(nullptr, "s"), 0);
    EXPECT_EQ(json_is_true(nullptr, "s"), 0);
}

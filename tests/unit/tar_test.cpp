// The tar reader on archives made byte by byte, and the check of where each
// member lands against a scratch data directory with links already in it.
#include "scratch.h"
#include "tar_builder.h"
#include "upgrade/tar.h"
#include "upgrade/upgrade.h"

#include <gtest/gtest.h>

// The members read from stream, "name type link" each, then "end" or
// "error: <why>".
static std::vector<std::string> read_all(const std::string &stream)
{
    std::vector<std::string> seen;
    // The stream is opened for reading only, so casting away const never leads to a write into the
    // string.
    FILE *in = fmemopen(const_cast<char *>(stream.data()), stream.size(), "r");
    if (in == nullptr)
        return {"fmemopen failed"};
    tar_reader r = {};
    r.in = in;
    tar_member m;
    int next;
    // tar_next gives a positive value for a member, 0 at a proper end and a negative one on an
    // error. The loop never reads a member's data, so tar_next has to step over it by itself.
    while ((next = tar_next(&r, &m)) > 0)
        seen.push_back(std::string(m.name) + " " + m.type + " " + m.link + " " + std::to_string(m.size));
    // The closing entry makes the result show how reading stopped, so a case also fails when the
    // right members are followed by the wrong ending.
    seen.push_back(next == 0 ? "end" : std::string("error: ") + r.error);
    fclose(in);
    return seen;
}

// Changes one byte in a copy of the archive and leaves the checksum as it was. A case about
// anything but the checksum has to pass the result through tar_summed, or the header is refused
// for its sum first.
static std::string with_header_byte(std::string tar, size_t at, char value)
{
    tar[at] = value;
    return tar;
}

// Each case gives the reader a whole stream and compares the full list of members and the ending.
// Headers that the builder does not produce directly are patched at their byte offsets first.
TEST(TarReader, ReadsEveryNameFormAndRefusesWhatTwoTarsCouldReadTwoWays)
{
    const std::string file = tar_header("a.so", '0', "", 3) + tar_padded("abc");
    // Two zero blocks of 512 bytes, the end mark of a tar archive.
    const std::string end(1024, '\0');
    std::string prefixed = tar_header("name", '0', "", 0);
    // Offset 345 is the prefix field of a POSIX header, which a reader joins to the name with a
    // slash: "dir/sub" and "name" give "dir/sub/name". The sum is taken again afterwards because
    // it covers these bytes.
    memcpy(&prefixed[345], "dir/sub", 7);
    prefixed = tar_summed(prefixed);
    // The same offset in a GNU header is not a name prefix, so one reader could see "evil/name"
    // where another sees "name". The case expects the header to be refused.
    std::string gnu_prefixed = tar_header("name", '0', "", 0, false);
    memcpy(&gnu_prefixed[345], "evil", 4);
    gnu_prefixed = tar_summed(gnu_prefixed);
    std::string big = tar_header("big", '0', "", 0);
    memset(&big[124], 0, 12);
    // The size field is the 12 bytes from 124 to 135. The top bit of its first byte marks a binary
    // number with the highest byte first, so a 1 in the last byte means a size of 1.
    big[124] = static_cast<char>(0x80);
    big[135] = 1;  // base-256: one byte
    big = tar_summed(big) + tar_padded("x");
    std::string blank_size = tar_header("blank", '0', "", 0);
    // A size without a single digit must not pass as zero, because another reader may take it
    // differently and then disagree on where the next header starts.
    memset(&blank_size[124], ' ', 12);
    blank_size = tar_summed(blank_size);
    // The two bytes of the accented letter are above 0x7f, so each counts 256 less when summed as
    // signed: 0xc3 is 195 or -61. The signed sum is thus 512 below the unsigned one, and the
    // reader has to accept either.
    std::string signed_sum = tar_header("caf\xc3\xa9", '0', "", 0);
    // The checksum is defined with its own eight bytes taken as blanks, so they are blanked before
    // adding up.
    memset(&signed_sum[148], ' ', 8);
    int sum = 0;
    for (char c : signed_sum)
        sum += static_cast<signed char>(c);
    // Writes six octal digits and a NUL, and the eighth byte keeps its blank, which is the usual
    // layout of the field.
    snprintf(&signed_sum[148], 8, "%06o", sum);

    struct read_case {
        const char *name;
        std::string stream;
        std::vector<std::string> want;
    };
    // Members read before a fault stay in the expected list, since the reader only meets the fault
    // later. The file cut at 600 bytes yields none: its header is whole, but just 88 bytes of the
    // data block follow, so a member is reported only once its data is known to be there. In the
    // padding cases, file and end mark take 2048 bytes and 8192 more fill one record of 20 * 512 =
    // 10240, after which a single further byte is an error.
    const std::vector<read_case> cases = {
        {"plain file, link and directory",
         tar_of({{.name = "d/", .type = '5'}, {.name = "d/a", .data = "abc"},
                 {.name = "d/l", .type = '2', .link = "a"}, {.name = "d/h", .type = '1', .link = "d/a"}}),
         {"d/ 5  0", "d/a 0  3", "d/l 2 a 0", "d/h 1 d/a 0", "end"}},
        {"GNU long name and long link",
         tar_of({{.name = "cut", .type = '2', .long_name = std::string(150, 'n'),
                  .long_link = std::string(120, 't')}}),
         {std::string(150, 'n') + " 2 " + std::string(120, 't') + " 0", "end"}},
        {"pax path, linkpath and size",
         tar_of({{.name = "short", .type = '2',
                  .pax = pax_record("mtime", "1.5") + pax_record("path", "pax/name") +
                         pax_record("linkpath", "../x")}}),
         {"pax/name 2 ../x 0", "end"}},
        {"POSIX prefix", prefixed + end, {"dir/sub/name 0  0", "end"}},
        {"base-256 size", big + end, {"big 0  1", "end"}},
        {"checksum over signed bytes", signed_sum + end, {"caf\xc3\xa9 0  0", "end"}},
        {"a lone zero block is read past, as both tars do",
         file + std::string(512, '\0') + tar_header("after", '2', "/etc", 0) + end,
         {"a.so 0  3", "after 2 /etc 0", "end"}},
        {"padding after the end", file + end + std::string(8192, '\0'), {"a.so 0  3", "end"}},
        // Four blocks so far: the record of 20 blocks ends 16 blocks later.
        {"a zero block past the last record", file + end + std::string(8192 + 512, '\0'),
         {"a.so 0  3", "error: more after its end than tar pads it with"}},
        {"a byte past the last record", file + end + std::string(8192, '\0') + "x",
         {"a.so 0  3", "error: more after its end than tar pads it with"}},
        {"data in the padding", file + end + std::string(4096, '\0') + std::string(512, 'x'),
         {"a.so 0  3", "error: data after its end"}},
        {"data after the end", file + end + tar_header("hidden", '0', "", 0) + end,
         {"a.so 0  3", "error: data after its end"}},
        {"cut in a member's data", file.substr(0, 600), {"error: cut short"}},
        // Sizes past 4 GiB: taken modulo 2^32, one block would look whole.
        {"a size past 4 GiB", tar_header("huge", '0', "", (1ULL << 32) + 1) + tar_padded("x") + end,
         {"error: cut short"}},
        {"a pax size past 4 GiB", tar_of({{.name = "huge", .data = "x", .pax = pax_record("size", "4294967297")}}),
         {"error: cut short"}},
        {"cut before the end", file, {"a.so 0  3", "error: cut short"}},
        {"empty stream", "", {"error: empty"}},
        {"checksum wrong", with_header_byte(file, 0, 'b') + end, {"error: a garbled header"}},
        {"size of blanks", blank_size + end, {"error: a garbled header"}},
        {"GNU header with a prefix", gnu_prefixed + end, {"error: a garbled header"}},
        {"a header with no name, which BusyBox takes for an end",
         tar_header("", '0', "", 512) + tar_padded(tar_header("l", '2', "/etc", 0)) + end,
         {"error: a header with no name"}},
        {"unknown magic", tar_summed(with_header_byte(tar_header("x", '0', "", 0), 257, 'U')) + end,
         {"error: a header of no known format"}},
        {"data given to a link",
         tar_header("l", '2', "a", 512) + tar_padded(tar_header("a/evil", '0', "", 0)) + end,
         {"error: data given to a member that is not a file"}},
        {"long name and pax path for one member",
         tar_of({{.name = "x", .long_name = "one", .pax = pax_record("path", "two")}}),
         {"error: two names for one member"}},
        {"two long names", tar_header("L", 'L', "", 4, false) + tar_padded(std::string("one", 4)) +
                               tar_of({{.name = "x", .long_name = "two"}}),
         {"error: two long names for one member"}},
        {"sparse keys rename a member",
         tar_of({{.name = "x", .pax = pax_record("GNU.sparse.name", "../evil")}}),
         {"error: a sparse member"}},
        {"global header with a path",
         tar_header("g", 'g', "", pax_record("path", "e").size()) + tar_padded(pax_record("path", "e")) + file + end,
         {"error: a global pax header with a path"}},
        {"pax record with a NUL", tar_of({{.name = "x", .pax = std::string("11 path=a\0b\n", 12)}}),
         {"error: a garbled pax header"}},
        {"pax length of zero", tar_of({{.name = "x", .pax = "0 path=a\n"}}), {"error: a garbled pax header"}},
        {"pax length past the header", tar_of({{.name = "x", .pax = "99 path=a\n"}}),
         {"error: a garbled pax header"}},
        {"long name with no member", tar_header("L", 'L', "", 4, false) + tar_padded(std::string("one", 4)) + end,
         {"error: a name for no member"}},
        {"long name longer than any path", tar_of({{.name = "x", .long_name = std::string(5000, 'n')}}),
         {"error: a name too long"}},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.stream), c.want);
    }
}

// Runs check_members from bin/, so the data directory it judges is the scratch ../data. Links a
// test creates there are real ones on disk and count in the verdict together with those in the
// archive.
class ArchiveCheck : public scratch_test {
protected:
    // The console line check_members prints for the archive, "" when it
    // takes it, "cut" when the stream is not whole.
    std::string check(const std::string &tar)
    {
        FILE *in = fmemopen(const_cast<char *>(tar.data()), tar.size(), "r");
        archive_totals totals;
        testing::internal::CaptureStdout();
        archive_verdict result = check_members(in, TAR_BLOCK, "pkg", &totals);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        // The stream is closed here for every verdict, before the early return for a cut archive.
        fclose(in);
        // A cut archive is reported by its verdict alone; whatever was printed for it is dropped.
        if (result == ARCHIVE_CUT)
            return "cut";
        // Holds both ways: a taken archive prints nothing, and a refused one has to say why.
        EXPECT_EQ(result == ARCHIVE_TAKEN, out.empty()) << out;
        return out;
    }
};

// Pairs archives with the exact line expected for them, so a case fails when a member is refused
// for another reason than the one it is about. Harmless archives are mixed in to show that inner
// links still pass.
TEST_F(ArchiveCheck, RefusesEveryMemberThatWouldLandOutsideTheDataDirectory)
{
    // Links that programs or earlier installs left in the data directory.
    ASSERT_EQ(symlink("/etc", "../data/abs"), 0);
    // A link's target is read from the folder that holds the link, so this one leads from data/ to
    // its neighbour bin/, outside the data directory without an absolute path.
    ASSERT_EQ(symlink("../bin", "../data/rel"), 0);
    ASSERT_EQ(mkdir("../data/lib", 0755), 0);
    // This link stays inside. It makes the check follow links on disk: inner/root is really
    // lib/root, and that is the name the message shows.
    ASSERT_EQ(symlink("lib", "../data/inner"), 0);
    // From data/lib, two steps up is the scratch directory itself, one level above data/.
    ASSERT_EQ(symlink("../..", "../data/lib/root"), 0);

    struct confine_case {
        const char *name;
        std::vector<tar_entry> entries;
        const char *console;  // after "upgrade refused: pkg: "; "" when taken
    };
    // Where a link leads depends on its folder and on other links. From d/, "../../etc" climbs
    // past the data directory, while "../lib.so" from plugins/ stays inside. A link l to "d/.." is
    // harmless while d is a plain directory, but once d is a link to "." it means the parent, so a
    // later member can turn an earlier one outwards and the order of the two must not matter. A
    // hard link h to d/l carries the target "../lib" up one folder, where it no longer points to
    // data/lib but outside.
    const std::vector<confine_case> cases = {
        {"absolute name", {{.name = "/etc/evil"}}, "/etc/evil: an absolute name"},
        {"climbing name", {{.name = "a/../../evil"}}, "a/../../evil: a '..' in its name"},
        {"climbing name, in a pax path", {{.name = "ok", .pax = pax_record("path", "../evil")}},
         "../evil: a '..' in its name"},
        {"climbing name, in a GNU long name", {{.name = "ok", .long_name = "x/../../evil"}},
         "x/../../evil: a '..' in its name"},
        {"symbolic link to an absolute path", {{.name = "l", .type = '2', .link = "/etc"}},
         "l: a symbolic link to an absolute path"},
        {"symbolic link that climbs out", {{.name = "d/l", .type = '2', .link = "../../etc"}},
         "d/l: a symbolic link out of the data directory"},
        {"symbolic link out through a pax linkpath",
         {{.name = "l", .type = '2', .link = "ok", .pax = pax_record("linkpath", "../x")}},
         "l: a symbolic link out of the data directory"},
        {"symbolic link out through a link on disk", {{.name = "l", .type = '2', .link = "rel/x"}},
         "l: a symbolic link through rel, a link out of the data directory"},
        {"symbolic link out through one the archive made",
         {{.name = "d", .type = '2', .link = "."}, {.name = "l", .type = '2', .link = "d/.."}},
         "l: a symbolic link through d, a link out of the data directory"},
        {"symbolic link turned outwards by a later one",
         {{.name = "l", .type = '2', .link = "d/.."}, {.name = "d", .type = '2', .link = "."}},
         "l: a symbolic link through d, a link out of the data directory"},
        {"hard link to an absolute path", {{.name = "h", .type = '1', .link = "/etc/shadow"}},
         "h: a hard link to an absolute path"},
        {"hard link that climbs out", {{.name = "h", .type = '1', .link = "../bin/config"}},
         "h: a hard link out of the data directory"},
        {"hard link to no earlier member", {{.name = "h", .type = '1', .link = "psec"}},
         "h: a hard link to no earlier member"},
        {"hard link to a member that comes later",
         {{.name = "h", .type = '1', .link = "f"}, {.name = "f", .data = "x"}},
         "h: a hard link to no earlier member"},
        {"hard link to a link, read from its new folder",
         {{.name = "d/", .type = '5'}, {.name = "d/l", .type = '2', .link = "../lib"},
          {.name = "h", .type = '1', .link = "d/l"}},
         "h: a hard link to a symbolic link out of the data directory"},
        {"character device", {{.name = "tty", .type = '3'}}, "tty: a character device"},
        {"block device", {{.name = "sda", .type = '4'}}, "sda: a block device"},
        {"FIFO", {{.name = "fifo", .type = '6'}}, "fifo: a FIFO"},
        {"contiguous file is a file", {{.name = "c", .type = '7'}}, ""},
        {"GNU volume label", {{.name = "label", .type = 'V'}},
         "label: of a type that is no file, directory or link"},
        {"written through an absolute link on disk", {{.name = "abs/evil", .data = "x"}},
         "abs/evil: written through abs, a link out of the data directory"},
        {"written through a relative link on disk", {{.name = "rel/evil", .data = "x"}},
         "rel/evil: written through rel, a link out of the data directory"},
        {"written through a link the archive made",
         {{.name = "out", .type = '2', .link = "lib/root"}, {.name = "out/evil", .data = "x"}},
         "out: a symbolic link through lib/root, a link out of the data directory"},
        {"a file over a link that leads out", {{.name = "abs", .data = "x"}},
         "abs: written through abs, a link out of the data directory"},
        {"a directory over a link that leads out", {{.name = "rel/", .type = '5'}},
         "rel/: written through rel, a link out of the data directory"},
        {"written through an inner link, then out by '..'", {{.name = "inner/root/evil", .data = "x"}},
         "inner/root/evil: written through lib/root, a link out of the data directory"},
        {"written through an inner link the archive made, then one on disk",
         {{.name = "x", .type = '2', .link = "lib"}, {.name = "x/root/evil", .data = "x"}},
         "x/root/evil: written through lib/root, a link out of the data directory"},
        {"names the data directory itself", {{.name = "./", .type = '2', .link = "x"}},
         "./: names the data directory itself"},
        {"a name with a newline is shown on one line", {{.name = "/a\nb"}}, "/a?b: an absolute name"},
        {"a plugin with inner links",
         {{.name = "./", .type = '5'}, {.name = "./lib.so.1", .data = "so"},
          {.name = "./lib.so", .type = '2', .link = "lib.so.1"}, {.name = "plugins/", .type = '5'},
          {.name = "plugins/x.so", .type = '2', .link = "../lib.so"},
          {.name = "lib2.so", .type = '1', .link = "./lib.so.1"}, {.name = "inner/new.so", .data = "x"},
          {.name = "inner", .type = '2', .link = "plugins"}},
         ""},
        {"a link out replaced by an inner one", {{.name = "abs", .type = '2', .link = "lib"}}, ""},
        {"a link to a missing file inside", {{.name = "l", .type = '2', .link = "not/yet/here"}}, ""},
        {"a link loop", {{.name = "a", .type = '2', .link = "b"}, {.name = "b", .type = '2', .link = "a"}},
         "a: a symbolic link: a link loop or a name too long"},
    };
    // The cases share one data directory, so each relies on the links made above still being in
    // place when its turn comes.
    for (const confine_case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty console text stands for an archive that is taken, so no prefix or newline may
        // be added to it.
        std::string want = c.console[0] == '\0' ? "" : std::string("upgrade refused: pkg: ") + c.console + "\n";
        EXPECT_EQ(check(tar_of(c.entries)), want);
    }
}

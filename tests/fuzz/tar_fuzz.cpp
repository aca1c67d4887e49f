// The tar reader and the check of where members land, on any stream, against
// a data directory that holds a link out and a link in: nothing the check
// takes may be absolute, climb out or be a device.
#include "test.h"
#include "upgrade/tar.h"
#include "upgrade/upgrade.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enter_private_scratch();
    if (symlink("/", "../data/out") != 0 || mkdir("../data/lib", 0755) != 0 ||
        symlink("lib", "../data/in") != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    tar_reader reader = {};
    reader.in = in;
    tar_member m;
    int next;
    while ((next = tar_next(&reader, &m)) == TAR_MEMBER) {
        if (strnlen(m.name, sizeof m.name) == sizeof m.name || strnlen(m.link, sizeof m.link) == sizeof m.link)
            abort();
        if (m.type != '0' && m.size != 0)
            abort();
    }
    if (reader.blocks * TAR_BLOCK > size || (next == TAR_ERROR && reader.error == nullptr))
        abort();
    rewind(in);

    // Whatever the check takes stays inside: read it again and look.
    archive_totals totals;
    FILE *quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    archive_verdict checked = check_members(in, TAR_BLOCK, "pkg", &totals);
    if (checked == ARCHIVE_TAKEN) {
        rewind(in);
        tar_reader again = {};
        again.in = in;
        while (tar_next(&again, &m) == TAR_MEMBER) {
            if (m.name[0] == '/' || (m.type == '2' && m.link[0] == '/') ||
                (m.type != '0' && m.type != '1' && m.type != '2' && m.type != '5'))
                abort();
            for (const char *p = m.name; (p = strstr(p, "..")) != nullptr; p += 2)
                if ((p == m.name || p[-1] == '/') && (p[2] == '\0' || p[2] == '/'))
                    abort();
        }
    }
    fclose(in);
    return 0;
}

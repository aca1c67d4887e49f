// Room in the data directory: whether it can be written at all, and whether a
// plugin archive fits before tar starts writing over the installed plugin.
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

// The tar format: 512-byte blocks, each member a header block and its data.
constexpr size_t TAR_BLOCK = 512;
constexpr size_t TAR_NAME = 0, TAR_NAME_LEN = 100;
constexpr size_t TAR_SIZE = 124, TAR_SIZE_LEN = 12;
constexpr size_t TAR_CHKSUM = 148, TAR_CHKSUM_LEN = 8;
constexpr size_t TAR_TYPE = 156;
constexpr size_t TAR_MAGIC = 257;
constexpr size_t TAR_PREFIX = 345, TAR_PREFIX_LEN = 155;
// Members larger than this are taken for a broken header.
constexpr unsigned long long TAR_MAX_MEMBER = 1ULL << 40;

int data_dir_writable()
{
    DIR *dir = opendir(DATA_DIR);
    if (dir == nullptr) {
        printf("upgrade refused: %s cannot be written: %s\n", DATA_DIR, strerror(errno));
        return -1;
    }
    // A directory the file system cannot read (a cut in the overlay's
    // copy-up on JFFS2 leaves one) opens, but nothing can be made in it.
    errno = 0;
    if (readdir(dir) == nullptr && errno != 0) {
        printf("upgrade refused: %s cannot be written: %s\n", DATA_DIR, strerror(errno));
        closedir(dir);
        return -1;
    }
    closedir(dir);
    if (access(DATA_DIR, W_OK) != 0) {
        printf("upgrade refused: %s cannot be written: %s\n", DATA_DIR, strerror(errno));
        return -1;
    }
    return 0;
}

static unsigned long long round_up(unsigned long long n, unsigned long long unit)
{
    return (n + unit - 1) / unit * unit;
}

// A numeric header field: octal digits, or base-256 when the first byte has
// its top bit set. -1 when it holds neither.
static long long header_number(const unsigned char *field, size_t len)
{
    unsigned long long value = 0;
    if (field[0] & 0x80) {
        value = field[0] & 0x7f;
        for (size_t i = 1; i < len; i++) {
            if (value > (TAR_MAX_MEMBER << 8))
                return -1;
            value = (value << 8) | field[i];
        }
        return static_cast<long long>(value);
    }
    size_t i = 0;
    while (i < len && field[i] == ' ')
        i++;
    bool digits = false;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; i++) {
        value = value * 8 + (field[i] - '0');
        digits = true;
    }
    if (i < len && field[i] != ' ' && field[i] != '\0')
        return -1;
    return digits ? static_cast<long long>(value) : 0;
}

static bool header_valid(const unsigned char *h)
{
    long long stored = header_number(h + TAR_CHKSUM, TAR_CHKSUM_LEN);
    unsigned long long sum = 0;
    for (size_t i = 0; i < TAR_BLOCK; i++)
        sum += (i >= TAR_CHKSUM && i < TAR_CHKSUM + TAR_CHKSUM_LEN) ? ' ' : h[i];
    return stored >= 0 && static_cast<unsigned long long>(stored) == sum;
}

static bool read_block(FILE *in, unsigned char *block)
{
    return fread(block, 1, TAR_BLOCK, in) == TAR_BLOCK;
}

// Reads a member's data into text (cut to size-1 bytes), skipping the rest.
static bool read_data(FILE *in, unsigned long long size, char *text, size_t text_size)
{
    unsigned char block[TAR_BLOCK];
    size_t kept = 0;
    for (unsigned long long left = size; left > 0;) {
        if (!read_block(in, block))
            return false;
        size_t n = left < TAR_BLOCK ? static_cast<size_t>(left) : TAR_BLOCK;
        for (size_t i = 0; i < n && text != nullptr && kept + 1 < text_size; i++)
            text[kept++] = static_cast<char>(block[i]);
        left -= n;
    }
    if (text != nullptr)
        text[kept] = '\0';
    return true;
}

// The "path" and "size" of a pax extended header, when it holds them.
static void pax_values(const char *text, char *path, size_t path_size, long long *size)
{
    while (*text != '\0') {
        char *end = nullptr;
        long len = strtol(text, &end, 10);
        if (len <= 0 || end == nullptr || *end != ' ')
            return;
        const char *record = end + 1;
        const char *stop = text + len;  // just past the record's newline
        if (strnlen(text, static_cast<size_t>(len)) < static_cast<size_t>(len))
            return;
        if (strncmp(record, "path=", 5) == 0 && stop - 1 > record + 5)
            format_text(path, path_size, "%.*s", static_cast<int>(stop - 1 - (record + 5)), record + 5);
        else if (strncmp(record, "size=", 5) == 0)
            *size = atoll(record + 5);
        text = stop;
    }
}

// The space a member's file frees when tar replaces it: its blocks, when it
// is a regular file of the data directory with no other name.
static unsigned long long replaced_bytes(const char *name, bool *exists)
{
    *exists = false;
    while (strncmp(name, "./", 2) == 0)
        name += 2;
    while (*name == '/')
        name++;
    if (*name == '\0' || strstr(name, "..") != nullptr)
        return 0;
    char path[CMD_BUF];
    if (join_path(path, sizeof path, DATA_DIR, name) != 0)
        return 0;
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    *exists = true;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return 0;
    return static_cast<unsigned long long>(st.st_blocks) * 512;
}

// What extracting the archive on in takes from the file system with the
// given block size, less what the files it replaces give back.
struct archive_measure {
    unsigned long long need = 0;
    unsigned long long freed = 0;
    int members = 0;
    bool ended = false;  // the end-of-archive block was reached
};

static bool measure_stream(FILE *in, unsigned long long unit, archive_measure *m)
{
    unsigned char h[TAR_BLOCK];
    char long_name[PATH_BUF] = "";
    long long pax_size = -1;
    while (read_block(in, h)) {
        bool zero = true;
        for (size_t i = 0; i < TAR_BLOCK && zero; i++)
            zero = h[i] == 0;
        if (zero) {
            m->ended = true;
            return true;
        }
        if (!header_valid(h))
            return false;
        long long size = header_number(h + TAR_SIZE, TAR_SIZE_LEN);
        if (size < 0 || static_cast<unsigned long long>(size) > TAR_MAX_MEMBER)
            return false;
        char type = static_cast<char>(h[TAR_TYPE]);
        if (type == 'L') {
            if (!read_data(in, static_cast<unsigned long long>(size), long_name, sizeof long_name))
                return false;
            continue;
        }
        if (type == 'x' || type == 'g') {
            char text[PATH_BUF + 64];
            if (!read_data(in, static_cast<unsigned long long>(size), text, sizeof text))
                return false;
            if (type == 'x')
                pax_values(text, long_name, sizeof long_name, &pax_size);
            continue;
        }
        char name[PATH_BUF];
        if (long_name[0] != '\0') {
            format_text(name, sizeof name, "%s", long_name);
        } else if (memcmp(h + TAR_MAGIC, "ustar", 5) == 0 && h[TAR_PREFIX] != 0) {
            format_text(name, sizeof name, "%.*s/%.*s", static_cast<int>(TAR_PREFIX_LEN),
                        reinterpret_cast<const char *>(h + TAR_PREFIX), static_cast<int>(TAR_NAME_LEN),
                        reinterpret_cast<const char *>(h + TAR_NAME));
        } else {
            format_text(name, sizeof name, "%.*s", static_cast<int>(TAR_NAME_LEN),
                        reinterpret_cast<const char *>(h + TAR_NAME));
        }
        if (pax_size >= 0)
            size = pax_size;
        long_name[0] = '\0';
        pax_size = -1;
        m->members++;

        bool regular = type == '0' || type == '\0' || type == '7';
        bool exists = false;
        unsigned long long freed = replaced_bytes(name, &exists);
        if (regular) {
            m->need += round_up(static_cast<unsigned long long>(size), unit);
            m->freed += freed;
        }
        // A new name costs an inode and a directory entry: one block, to be safe.
        if (!exists)
            m->need += unit;
        // Links and directories carry no data, whatever their size field says.
        unsigned long long data = regular || type == '5' ? static_cast<unsigned long long>(size) : 0;
        if (type != '1' && type != '2' && type != '3' && type != '4' && type != '6' &&
            !read_data(in, data, nullptr, 0))
            return false;
    }
    return false;
}

int archive_fits(const char *package)
{
    struct statvfs fs;
    if (statvfs(DATA_DIR, &fs) != 0) {
        printf("upgrade: cannot measure the room in %s: %s\n", DATA_DIR, strerror(errno));
        return 0;
    }
    unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    // Root may use the blocks a file system keeps in reserve.
    unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    unsigned long long room = blocks * unit;

    char command[CMD_BUF];
    format_text(command, sizeof command, "gzip -dc %s 2>/dev/null", package);
    FILE *in = popen(command, "re");
    if (in == nullptr) {
        printf("upgrade: cannot measure %s: %s\n", package, strerror(errno));
        return 0;
    }
    archive_measure m;
    bool parsed = measure_stream(in, unit, &m);
    // Read to the end, so that gzip gets to check the whole stream.
    char drain[TAR_BLOCK];
    while (fread(drain, 1, sizeof drain, in) > 0) {
    }
    int status = pclose(in);
    bool whole = parsed && m.ended && status == 0;
    if (m.members == 0 && !whole) {
        // Not an archive at all: tar says so itself, and writes nothing.
        return ARCHIVE_UNREADABLE;
    }
    if (!whole) {
        printf("upgrade refused: %s is not a whole archive\n", package);
        return -1;
    }
    // The rewritten record takes a block of its own until it replaces the old.
    unsigned long long need = m.need + unit;
    if (need > room + m.freed) {
        printf("upgrade refused: %s needs %llu KiB in %s, %llu KiB free\n", package,
               (need + 1023) / 1024, DATA_DIR, (room + m.freed) / 1024);
        return -1;
    }
    return 0;
}

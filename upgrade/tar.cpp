// The tar reader: walks an uncompressed tar stream header by header and
// gives each member as tar will extract it (its name, its link target, its
// type and size), with GNU long names and links and pax path, linkpath and
// size applied. The stream comes from a program we do not trust, so whatever
// two tars (GNU's, BusyBox's) could read in two ways, or would skip over to
// find the next header, is an error here, never a guess.
#include "upgrade/tar.h"

#include <cstdarg>
#include <cstring>

// The header's fields, by offset and length.
constexpr size_t TAR_NAME = 0, TAR_NAME_LEN = 100;
constexpr size_t TAR_SIZE = 124, TAR_SIZE_LEN = 12;
constexpr size_t TAR_CHKSUM = 148, TAR_CHKSUM_LEN = 8;
constexpr size_t TAR_TYPE = 156;
constexpr size_t TAR_LINK = 157, TAR_LINK_LEN = 100;
constexpr size_t TAR_MAGIC = 257, TAR_MAGIC_LEN = 8;
constexpr size_t TAR_PREFIX = 345, TAR_PREFIX_LEN = 155;
// GNU tar and BusyBox tar write whole records of 20 blocks (10,240 bytes),
// the last one padded with zeros after the archive's end.
constexpr unsigned long long TAR_RECORD_BLOCKS = 20;
// Members larger than this are taken for a broken header.
constexpr unsigned long long TAR_MAX_MEMBER = 1ULL << 40;
// A pax header holds a path, a link path and a few times: more is refused
// rather than read in part.
constexpr size_t PAX_BUF = 2 * ARCHIVE_NAME_BUF + 512;

// Formats into out, ARCHIVE_NAME_BUF bytes: 0, or -1 when the text is cut.
__attribute__((format(printf, 2, 3))) static int put_name(char *out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, ARCHIVE_NAME_BUF, fmt, ap);
    va_end(ap);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    return static_cast<size_t>(n) < ARCHIVE_NAME_BUF ? 0 : -1;
}

static int fail(tar_reader *r, const char *why)
{
    r->error = why;
    return TAR_ERROR;
}

static bool read_block(tar_reader *r, unsigned char *block)
{
    if (fread(block, 1, TAR_BLOCK, r->in) != TAR_BLOCK)
        return false;
    r->blocks++;
    return true;
}

// A numeric field: octal digits after optional spaces, ended by a space or a
// NUL, or base-256 when the first byte has its top bit set (positive values
// only). -1 for anything else, blanks included: GNU tar refuses those and
// would go looking for the next header.
static long long header_number(const unsigned char *field, size_t len)
{
    unsigned long long value = 0;
    if (field[0] & 0x80) {
        if (field[0] & 0x40)
            return -1;
        value = field[0] & 0x3f;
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
    size_t first = i;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; i++) {
        if (value > TAR_MAX_MEMBER)
            return -1;
        value = value * 8 + static_cast<unsigned>(field[i] - '0');
    }
    if (i == first || (i < len && field[i] != ' ' && field[i] != '\0'))
        return -1;
    return static_cast<long long>(value);
}

// Both tars take the checksum summed over unsigned or over signed bytes.
static bool header_valid(const unsigned char *h)
{
    long long stored = header_number(h + TAR_CHKSUM, TAR_CHKSUM_LEN);
    long long sum = 0, signed_sum = 0;
    for (size_t i = 0; i < TAR_BLOCK; i++) {
        bool in_sum = i >= TAR_CHKSUM && i < TAR_CHKSUM + TAR_CHKSUM_LEN;
        sum += in_sum ? ' ' : h[i];
        signed_sum += in_sum ? ' ' : static_cast<signed char>(h[i]);
    }
    return stored >= 0 && (stored == sum || stored == signed_sum);
}

static bool zero_block(const unsigned char *h)
{
    for (size_t i = 0; i < TAR_BLOCK; i++)
        if (h[i] != 0)
            return false;
    return true;
}

// Reads a member's data whole into text (NUL-terminated), or skips it when
// text is null. False when the stream ends first or the data does not fit.
static bool read_data(tar_reader *r, unsigned long long size, char *text, size_t text_size)
{
    if (text != nullptr && size >= text_size)
        return false;
    unsigned char block[TAR_BLOCK];
    size_t kept = 0;
    for (unsigned long long left = size; left > 0;) {
        if (!read_block(r, block))
            return false;
        size_t n = left < TAR_BLOCK ? static_cast<size_t>(left) : TAR_BLOCK;
        if (text != nullptr)
            memcpy(text + kept, block, n);
        kept += n;
        left -= n;
    }
    if (text != nullptr)
        text[kept] = '\0';
    return true;
}

// A name from a GNU long-name member: its data up to the first NUL.
static int take_long(tar_reader *r, unsigned long long size, char *out, bool *given)
{
    if (*given)
        return fail(r, "two long names for one member");
    char text[ARCHIVE_NAME_BUF];
    if (!read_data(r, size, text, sizeof text))
        return fail(r, size >= sizeof text ? "a name too long" : "cut short");
    put_name(out, "%s", text);
    *given = true;
    return 0;
}

// The records of a pax header ("<length> <key>=<value>\n" each). path,
// linkpath and size apply to the next member; a global header may give none
// of them, and GNU's sparse keys (which rename a member) are not taken.
static int take_pax(tar_reader *r, unsigned long long size, bool global, tar_member *m,
                    bool *path_given, bool *link_given, long long *pax_size)
{
    char text[PAX_BUF];
    if (!read_data(r, size, text, sizeof text))
        return fail(r, size >= sizeof text ? "a pax header too long" : "cut short");
    const char *end_of_text = text + size;
    for (const char *p = text; p < end_of_text;) {
        long long len = 0;
        const char *q = p;
        while (q < end_of_text && *q >= '0' && *q <= '9' && len < static_cast<long long>(PAX_BUF))
            len = len * 10 + (*q++ - '0');
        // The length counts itself, the blank and at least a newline.
        if (q == p || q >= end_of_text || *q != ' ' || len <= q + 1 - p || len > end_of_text - p)
            return fail(r, "a garbled pax header");
        const char *key = q + 1;
        const char *stop = p + len;  // just past the record's newline
        if (stop[-1] != '\n' || key >= stop - 1 || memchr(key, '\0', static_cast<size_t>(stop - key)))
            return fail(r, "a garbled pax header");
        const char *eq = static_cast<const char *>(memchr(key, '=', static_cast<size_t>(stop - key)));
        if (eq == nullptr)
            return fail(r, "a garbled pax header");
        size_t key_len = static_cast<size_t>(eq - key);
        const char *value = eq + 1;
        int value_len = static_cast<int>(stop - 1 - value);
        auto is = [&](const char *k) { return key_len == strlen(k) && memcmp(key, k, key_len) == 0; };
        if (key_len > 11 && memcmp(key, "GNU.sparse.", 11) == 0)
            return fail(r, "a sparse member");
        if (is("path") || is("linkpath")) {
            if (global)
                return fail(r, "a global pax header with a path");
            bool *given = is("path") ? path_given : link_given;
            char *out = is("path") ? m->name : m->link;
            if (*given)
                return fail(r, "two names for one member");
            if (put_name(out, "%.*s", value_len, value) != 0)
                return fail(r, "a name too long");
            *given = true;
        } else if (is("size") && !global) {
            long long n = 0;
            if (value_len < 1 || value_len > 15)
                return fail(r, "a garbled pax header");
            for (int i = 0; i < value_len; i++) {
                if (value[i] < '0' || value[i] > '9')
                    return fail(r, "a garbled pax header");
                n = n * 10 + (value[i] - '0');
            }
            if (static_cast<unsigned long long>(n) > TAR_MAX_MEMBER)
                return fail(r, "a garbled pax header");
            *pax_size = n;
        }
        p = stop;
    }
    return 0;
}

// After the two zero blocks that end the archive: the rest of its last
// record, zeros or nothing, then the end of the stream. A stream that runs on
// is refused as soon as it does, so no package, however far its compressed
// data unfolds, holds the check for longer than its archive takes to read.
static int end_of_archive(tar_reader *r, unsigned char *block)
{
    while (r->blocks % TAR_RECORD_BLOCKS != 0) {
        if (!read_block(r, block))
            return TAR_END;
        if (!zero_block(block))
            return fail(r, "data after its end");
    }
    if (fgetc(r->in) != EOF)
        return fail(r, "more after its end than tar pads it with");
    return TAR_END;
}

int tar_next(tar_reader *r, tar_member *m)
{
    unsigned char h[TAR_BLOCK];
    bool name_given = false, link_given = false;
    long long pax_size = -1;
    m->name[0] = '\0';
    m->link[0] = '\0';
    for (;;) {
        if (!read_block(r, h))
            return r->blocks == 0 ? fail(r, "empty") : fail(r, "cut short");
        if (zero_block(h)) {
            if (name_given || link_given || pax_size >= 0)
                return fail(r, "a name for no member");
            // Both tars read on past a lone zero block; two end the archive,
            // and only the zeros that fill its last record may follow them.
            if (++r->zero_blocks < 2)
                continue;
            return end_of_archive(r, h);
        }
        r->zero_blocks = 0;
        if (!header_valid(h))
            return fail(r, "a garbled header");
        r->headers++;
        // BusyBox takes a header with no name for the end of the archive and
        // reads what follows it as headers: what it means is not clear.
        if (h[TAR_NAME] == 0)
            return fail(r, "a header with no name");
        long long size = header_number(h + TAR_SIZE, TAR_SIZE_LEN);
        if (size < 0 || static_cast<unsigned long long>(size) > TAR_MAX_MEMBER)
            return fail(r, "a garbled header");
        char type = static_cast<char>(h[TAR_TYPE]);
        int taken = 0;
        if (type == 'L')
            taken = take_long(r, static_cast<unsigned long long>(size), m->name, &name_given);
        else if (type == 'K')
            taken = take_long(r, static_cast<unsigned long long>(size), m->link, &link_given);
        else if (type == 'x' || type == 'g')
            taken = take_pax(r, static_cast<unsigned long long>(size), type == 'g', m, &name_given,
                             &link_given, &pax_size);
        else
            break;
        if (taken != 0)
            return TAR_ERROR;
        if (type == 'g' && (name_given || link_given || pax_size >= 0))
            return fail(r, "a global pax header between a name and its member");
    }

    const char *magic = reinterpret_cast<const char *>(h + TAR_MAGIC);
    bool posix = memcmp(magic, "ustar\0", 6) == 0;
    bool gnu = memcmp(magic, "ustar  \0", TAR_MAGIC_LEN) == 0;
    bool v7 = true;
    for (size_t i = 0; i < TAR_MAGIC_LEN; i++)
        v7 = v7 && magic[i] == '\0';
    if (!posix && !gnu && !v7)
        return fail(r, "a header of no known format");
    // Only a POSIX header has a name prefix; in the others those bytes mean
    // other things, and BusyBox would take them for a prefix all the same.
    if (!posix && h[TAR_PREFIX] != 0)
        return fail(r, "a garbled header");
    if (!name_given) {
        if (posix && h[TAR_PREFIX] != 0)
            put_name(m->name, "%.*s/%.*s", static_cast<int>(TAR_PREFIX_LEN),
                        reinterpret_cast<const char *>(h + TAR_PREFIX), static_cast<int>(TAR_NAME_LEN),
                        reinterpret_cast<const char *>(h + TAR_NAME));
        else
            put_name(m->name, "%.*s", static_cast<int>(TAR_NAME_LEN),
                        reinterpret_cast<const char *>(h + TAR_NAME));
    }
    if (!link_given)
        put_name(m->link, "%.*s", static_cast<int>(TAR_LINK_LEN),
                    reinterpret_cast<const char *>(h + TAR_LINK));
    long long size = pax_size >= 0 ? pax_size : header_number(h + TAR_SIZE, TAR_SIZE_LEN);
    m->type = h[TAR_TYPE] == '\0' || h[TAR_TYPE] == '7' ? '0' : static_cast<char>(h[TAR_TYPE]);
    m->size = static_cast<unsigned long long>(size);
    // Only a regular file carries data. Whether the tars skip a size given
    // to anything else is theirs to decide differently: take none.
    if (m->type != '0' && m->size != 0)
        return fail(r, "data given to a member that is not a file");
    if (!read_data(r, m->size, nullptr, 0))
        return fail(r, "cut short");
    return TAR_MEMBER;
}

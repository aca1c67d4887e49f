// The tar reader: one member after another from an uncompressed tar stream,
// as tar will extract it. It needs nothing but the C library, so the archive
// check, the tests and the fuzz target take it alone.
#pragma once

#include <cstddef>
#include <cstdio>

// The tar format's block: a header, or a piece of a member's data.
constexpr size_t TAR_BLOCK = 512;

// A member's name or link target, with its NUL. Longer ones are refused: the
// check's buffers live on the install's stack, whose every page touched
// stays resident, and no plugin names a file with a thousand bytes.
constexpr size_t ARCHIVE_NAME_BUF = 1024;

// One member of a tar archive, as tar will extract it: GNU long names and
// pax path, linkpath and size applied.
struct tar_member {
    char name[ARCHIVE_NAME_BUF];
    char link[ARCHIVE_NAME_BUF];  // a link's target
    char type;            // '0' file, '1' hard link, '2' symbolic link, '5' directory, or other
    unsigned long long size;
};

// Reads a tar stream header by header.
struct tar_reader {
    FILE *in;
    unsigned long long blocks;  // blocks read so far
    unsigned long long headers; // of them, headers with a right checksum
    int zero_blocks;            // zero blocks in a row just read
    const char *error;          // why tar_next gave TAR_ERROR
};

// What tar_next gives.
constexpr int TAR_MEMBER = 1, TAR_END = 0, TAR_ERROR = -1;

// The next member of r's stream into m, its data skipped: TAR_MEMBER;
// TAR_END at the end of the archive (two zero blocks, then zeros up to the
// end of the 10,240-byte record at most, then the end of the stream);
// TAR_ERROR when the stream is cut short, a header is garbled or could be
// read two ways by two tars, or a name does not fit (the reason in r->error).
int tar_next(tar_reader *r, tar_member *m);

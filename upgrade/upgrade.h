// Upgrades and boot record: the boot-check record that selects the layout the
// programs start in, and the installer for the packages the programs ask for.
#pragma once

#include "supervisor/base.h"

#include <cstdio>

// 1 when the record marks installed plugin data: its first "version" is a
// string and its first "plugindata" has the integer value 1. Else 0.
int bootchk_upgraded();

// Removes a readable record. 1 when there was one and it is gone, else 0.
int clear_bootchk();

// Installs the upgrade package for exit status code (130, 131 or 132) and
// records the install in the boot-check record, in a child process it waits
// for. A package that is not a regular file of ours, in a TMP_DIR that is not
// a directory of ours closed to group and others, is refused with a console
// line and left as it is; one that keys/ asks a signature of and that has no
// good one is refused and removed (check_signature).
void install_upgrade(int code);

// The vendor's usign public keys, each named by its fingerprint, beside
// config in the program directory; and the suffix of a package's detached
// signature, which lies beside it.
constexpr const char *KEYS_DIR = "keys";
constexpr const char *SIGNATURE_SUFFIX = ".sig";

// The path of package's signature into buf. 0, or -1 when it does not fit.
int signature_path(char *buf, size_t size, const char *package);

// 0 when keys/ is missing or empty, or when usign accepts the package's
// signature by one of its keys; -1 after one console line "upgrade refused: "
// naming the reason (no signature, one no key made or that does not match,
// usign missing or failing, keys/ unreadable).
int check_signature(const char *package);

// 0 when the data directory is a directory we can write; else -1 after a
// console line that names what failed.
int data_dir_writable();

// The plugin archive's check before tar runs, from its headers in one pass:
// every member must stay inside the data directory (no absolute or climbing
// name, no link leading out, nothing written through such a link, nothing but
// files, directories and links) and all must fit. -1, after one console line
// naming the member and the reason (or the archive cut short or garbled),
// when it is refused; ARCHIVE_UNREADABLE, after a console line, when it is no
// gzip-compressed tar archive at all, which tar must not be given either;
// 0 when tar may run.
constexpr int ARCHIVE_UNREADABLE = 1;
int check_archive(const char *package);

// What extracting an archive takes from the data directory, less what the
// files it replaces give back, against the room there.
struct archive_room {
    unsigned long long unit;  // the file system's block
    unsigned long long free;
    unsigned long long need;
    unsigned long long freed;
    bool unknown;  // the room cannot be measured: any archive fits
};

// The members of the uncompressed archive on in, checked one by one as
// check_archive does and counted into room, the number of headers read in
// headers: 0 when
// the archive is whole and every member may be extracted; 1 after the console
// line naming the member refused; -1 when the stream is cut short or garbled
// (nothing printed).
int check_members(FILE *in, archive_room *room, const char *package, unsigned long long *headers);

// The tar format's block: a header, or a piece of a member's data.
constexpr size_t TAR_BLOCK = 512;

// A member's name or link target, with its NUL. Longer ones are refused: the
// check's buffers live on the main thread's stack, whose every page touched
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
    const char *error;          // why tar_next gave -1
};

// The next member of r's stream into m, its data skipped: 1; 0 at the end of
// the archive (two zero blocks, then zeros up to the end of the 10,240-byte
// record at most, then the end of the stream); -1 when the stream is
// cut short, a header is garbled or could be read two ways by two tars, or a
// name does not fit (the reason in r->error).
int tar_next(tar_reader *r, tar_member *m);

// Measures the free room in the data directory into room.
void measure_room(archive_room *room);

// Adds what member m (its name checked to stay inside) takes and gives back.
void count_member(archive_room *room, const tar_member *m);

// 0 when the members counted fit; -1 after a console line when they do not.
int room_suffices(const archive_room *room, const char *package);

// Copies src to dst (created with mode 0700). 0 when every byte was copied,
// -1 when a file cannot be opened or a read or write fails.
int copy_file(const char *src, const char *dst);

// Replaces the file at path with the len bytes of data, crash-safely: the old
// content or the new one survives a power cut, never a torn one. 0 or -1.
int save_file(const char *path, const char *data, int len);

// Upgrades and boot record: the boot-check record that selects the layout the
// programs start in, and the installer for the packages the programs ask for.
#pragma once

#include "supervisor/base.h"
#include "upgrade/tar.h"

#include <cstdio>

struct cJSON;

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

// What the archive check and its walk of the members find.
enum archive_verdict {
    ARCHIVE_TAKEN,    // tar may run
    ARCHIVE_REFUSED,  // refused, after one console line
    ARCHIVE_CUT,      // the walk's alone: the stream is cut short or garbled (nothing printed)
    ARCHIVE_NOT_TAR,  // check_archive's alone: no gzip-compressed tar at all, after a console line
};

// The plugin archive's check before tar runs, from its headers in one pass:
// every member must stay inside the data directory (no absolute or climbing
// name, no link leading out, nothing written through such a link, nothing but
// files, directories and links) and all must fit. ARCHIVE_REFUSED, after one
// console line naming the member and the reason (or the archive cut short or
// garbled, or too big); ARCHIVE_NOT_TAR, after a console line, when it is no
// gzip-compressed tar archive at all, which tar must not be given either;
// ARCHIVE_TAKEN when tar may run.
archive_verdict check_archive(const char *package);

// What extracting an archive takes from the data directory and what the
// files it replaces give back, in bytes.
struct archive_totals {
    unsigned long long need;     // each file rounded up to the block, a block for each new name
    unsigned long long freed;    // the blocks of the files replaced
    unsigned long long headers;  // headers read with a right checksum
};

// The members of the uncompressed archive on in, checked one by one as
// check_archive does and counted into totals in blocks of unit bytes:
// ARCHIVE_TAKEN when the archive is whole and every member may be
// extracted; ARCHIVE_REFUSED after the console line naming the member
// refused; ARCHIVE_CUT when the stream is cut short or garbled (nothing
// printed).
archive_verdict check_members(FILE *in, unsigned long long unit, const char *package,
                              archive_totals *totals);

// The room in the data directory.
struct archive_room {
    unsigned long long unit;  // the file system's block
    unsigned long long free;
    bool unknown;  // the room cannot be measured: any archive fits
};

// Measures the free room in the data directory into room.
void measure_room(archive_room *room);

// 0 when what totals counts fits in room; -1 after a console line when it
// does not.
int room_suffices(const archive_room *room, const archive_totals *totals, const char *package);

// The boot-check record as install_upgrade rewrites it: the one on disk,
// or a new object when there is none or it is no JSON object, with a
// "version"; the caller releases it. Null when there is no memory.
cJSON *open_bootchk();

// Writes tree as the record, crash-safely; a failure leaves the old one in
// place and says so on the console. 0 or -1.
int save_bootchk(const cJSON *tree);

// Takes every claim of plugin data off tree.
void drop_plugin_claims(cJSON *tree);

// tar writes the files of an earlier plugin install over in place. While it
// runs the record must not claim plugin data, or a power cut would leave a
// record that starts the programs from half-written files: the claims come
// off the record on disk (tree keeps them) until the new files are on disk
// too. 0, or -1 when the claims stay on disk: tar must not run then.
int withdraw_plugin_claims(const cJSON *tree);

// Marks in tree the data installed for code: plugin data for
// EXIT_INSTALL_PLUGIN, the Lua package for EXIT_INSTALL_LUA.
void claim_bootchk(cJSON *tree, int code);

// Copies src to dst (created with mode 0700). 0 when every byte was copied,
// -1 when a file cannot be opened or a read or write fails.
int copy_file(const char *src, const char *dst);

// Replaces the file at path with the len bytes of data, crash-safely: the old
// content or the new one survives a power cut, never a torn one. 0 or -1.
int save_file(const char *path, const char *data, int len);

// Makes everything written into the data directory durable: the record must
// never outlive the files it claims. 0 or -1.
int sync_data_dir();

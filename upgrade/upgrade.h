// Upgrades and boot record: the boot-check record that selects the layout the
// programs start in, and the installer for the packages the programs ask for.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// The record's tree (the caller releases it), or null when it does not load.
cJSON *load_bootchk();

// 1 when the record marks installed plugin data: its first "version" is a
// string and its first "plugindata" has the integer value 1. Else 0.
int bootchk_upgraded();

// Removes a readable record. 1 when there was one and it is gone, else 0.
int clear_bootchk();

// A dotted version as a number, one byte per component, most significant first.
// Only tests call it and version_compare; kept as the record's version order, free in the daemon.
uint32_t version_to_u32(const char *text);

// Negative, zero or positive as version a is lower than, equal to or higher than b.
int version_compare(const char *a, const char *b);

// Installs the upgrade package for exit status code (130, 131 or 132) and
// records the install in the boot-check record. A package that is not a
// regular file of ours, in a TMP_DIR that is not a directory of ours closed to
// group and others, is refused with a console line and left as it is.
void install_upgrade(int code);

// 0 when the data directory is a directory we can write; else -1 after a
// console line that names what failed.
int data_dir_writable();

// Whether the plugin archive fits in the data directory: its regular files,
// each rounded up to the file system's block, against the free space plus
// what the files it replaces give back. -1, after a console line, when it does
// not fit or is cut short; 0 when it fits (or the room cannot be measured);
// ARCHIVE_UNREADABLE when it is no archive at all, which tar refuses before
// it writes anything (and says why).
constexpr int ARCHIVE_UNREADABLE = 1;
int archive_fits(const char *package);

// Copies src to dst (created with mode 0700). 0 when every byte was copied,
// -1 when a file cannot be opened or a read or write fails.
int copy_file(const char *src, const char *dst);

// Replaces the file at path with the len bytes of data, crash-safely: the old
// content or the new one survives a power cut, never a torn one. 0 or -1.
int save_file(const char *path, const char *data, int len);

// Boot-check record: the JSON file in the data directory that says whether
// plugin data is installed, and so which layout the programs start in.
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"
#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

static void bootchk_path(char *buf, size_t size)
{
    join_path(buf, size, DATA_DIR, BOOTCHK_FILE);
}

// The record's tree (the caller releases it), or null when it does not load.
static cJSON *load_bootchk()
{
    char path[CMD_BUF];
    bootchk_path(path, sizeof path);
    return load_json_file(path);
}

int bootchk_upgraded()
{
    json_ptr tree(load_bootchk());
    if (!tree || json_get_string(tree.get(), "version") == nullptr)
        return 0;
    return json_get_int(tree.get(), "plugindata") == 1 ? 1 : 0;
}

int clear_bootchk()
{
    char path[CMD_BUF];
    bootchk_path(path, sizeof path);
    if (access(path, R_OK) != 0)
        return 0;
    // A record that stays would make every later cycle fail the same way,
    // with no delay between them: only a record that is gone counts.
    if (unlink(path) != 0 && errno != ENOENT)
        return 0;
    return 1;
}

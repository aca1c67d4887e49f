// Boot-check record: the JSON file in the data directory that says whether
// plugin data is installed, and so which layout the programs start in. Its
// path, its members, how it is read, cleared, claimed and saved are all here.
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

cJSON *open_bootchk()
{
    json_ptr tree(load_bootchk());
    // A record that is JSON but not an object cannot hold members: start anew,
    // as for a record that does not parse.
    if (tree && !cJSON_IsObject(tree.get()))
        tree.reset();
    if (!tree)
        tree.reset(cJSON_CreateObject());
    if (!tree)
        return nullptr;
    if (json_get_string(tree.get(), "version") == nullptr)
        cJSON_AddItemToObject(tree.get(), "version", cJSON_CreateString(DEFAULT_VERSION));
    return tree.release();
}

// Writes the record; a failure leaves the old one in place and says so.
int save_bootchk(const cJSON *tree)
{
    char record[CMD_BUF];
    bootchk_path(record, sizeof record);
    char *text = cJSON_PrintUnformatted(tree);
    if (text == nullptr)
        return -1;
    int result = save_file(record, text, static_cast<int>(strlen(text)));
    if (result != 0)
        printf("Failed to save %s: %s\n", record, strerror(errno));
    free(text);
    return result;
}

void drop_plugin_claims(cJSON *tree)
{
    while (cJSON_GetObjectItem(tree, "plugindata") != nullptr)
        cJSON_DeleteItemFromObject(tree, "plugindata");
}

// The claims come off the record on disk, not off tree.
int withdraw_plugin_claims(const cJSON *tree)
{
    if (cJSON_GetObjectItem(tree, "plugindata") == nullptr)
        return 0;
    json_ptr without(cJSON_Duplicate(tree, 1));
    if (!without)
        return -1;
    drop_plugin_claims(without.get());
    return save_bootchk(without.get());
}

void claim_bootchk(cJSON *tree, int code)
{
    const char *member = code == EXIT_INSTALL_PLUGIN ? "plugindata" : "luadata";
    cJSON_AddItemToObject(tree, member, cJSON_CreateNumber(1));
}

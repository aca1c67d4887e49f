// Checks, after a power cut and before watchd starts, what an install may
// leave in the data directory: the boot-check record is absent or a whole
// object with the members installs write, in an order they can write them;
// psec is absent or one of the packages byte for byte; when the record claims
// plugin data, every file of the plugin archive is whole; at most one
// temporary file each of the record and of psec.
//   powercut_check DATA_DIR PACKAGE_DIR
// PACKAGE_DIR holds plugin/ (the archive's files) and psec-* (the packages).
// Prints one line of findings and exits 1 when any check fails.
#include "test.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

static std::vector<std::string> names_in(const std::string &dir, const char *prefix)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' || prefix[0] == '.') {
            if (strncmp(e->d_name, prefix, strlen(prefix)) == 0)
                names.push_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: powercut_check DATA_DIR PACKAGE_DIR\n");
        return 2;
    }
    const std::string data = argv[1];
    const std::string packages = argv[2];
    int bad = 0;

    // The record.
    std::string record = "absent";
    bool claims_plugin = false;
    int plugin_members = 0;
    int lua_members = 0;
    if (file_exists(data + "/.bootchk")) {
        std::string text = read_file(data + "/.bootchk");
        cJSON *tree = cJSON_ParseWithOpts(text.c_str(), nullptr, 1);
        record = "ok";
        if (tree == nullptr || !cJSON_IsObject(tree) || tree->child == nullptr) {
            record = text.empty() ? "EMPTY" : "TORN";
        } else {
            const cJSON *first = tree->child;
            if (strcmp(first->string, "version") != 0 || !cJSON_IsString(first) ||
                strcmp(first->valuestring, "23.7.20.15") != 0)
                record = "BAD-ORDER";
            for (const cJSON *m = first->next; m != nullptr; m = m->next) {
                bool plugin = strcmp(m->string, "plugindata") == 0;
                bool lua = strcmp(m->string, "luadata") == 0;
                if ((!plugin && !lua) || !cJSON_IsNumber(m) || m->valueint != 1)
                    record = "BAD-MEMBER";
                plugin_members += plugin;
                lua_members += lua;
            }
            claims_plugin = record == "ok" && plugin_members > 0;
        }
        cJSON_Delete(tree);
        bad += record != "ok";
    }

    // psec.
    std::string psec = "absent";
    if (file_exists(data + "/psec")) {
        std::string bytes = read_file(data + "/psec");
        psec = "MIXED";
        for (const std::string &name : names_in(packages, "psec-")) {
            if (read_file(packages + "/" + name) == bytes)
                psec = name;
        }
        if (psec == "MIXED" && bytes.size() < 1024)
            psec = "SHORT";
        bad += psec == "MIXED" || psec == "SHORT";
    }

    // The plugin tree.
    int whole = 0;
    int broken = 0;
    for (const std::string &name : names_in(packages + "/plugin", "")) {
        if (file_exists(data + "/" + name) &&
            read_file(data + "/" + name) == read_file(packages + "/plugin/" + name))
            whole++;
        else
            broken++;
    }
    std::string plugin = broken == 0 ? "whole" : whole + broken > 0 && whole > 0 ? "partial" : "absent";
    if (claims_plugin && broken > 0) {
        plugin = "CLAIMED-BUT-BROKEN";
        bad++;
    }

    size_t record_temps = names_in(data, ".bootchk.tmp").size();
    size_t psec_temps = names_in(data, "psec.tmp").size();
    bad += record_temps > 1 || psec_temps > 1;

    printf("check: %s record=%s plugindata=%d luadata=%d psec=%s plugin=%s record_tmp=%zu psec_tmp=%zu\n",
           bad ? "FAIL" : "ok", record.c_str(), plugin_members, lua_members, psec.c_str(),
           plugin.c_str(), record_temps, psec_temps);
    return bad ? 1 : 0;
}

// The watch configuration against any file: read or refused, never a crash,
// and an accepted table always in shape.
#include "supervisor/base.h"
#include "config/config.h"
#include "test.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enter_private_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!write_file("config", std::string(reinterpret_cast<const char *>(data), size)))
        abort();
    // Value-initialised anew for each input, so no entry of an earlier table can pass for one of
    // this.
    auto state = std::make_unique<watch_state>();
    int result = load_watch_config("config", state.get());
    if (result == -1)
        return 0;
    // Comes before the loop, whose index runs up to count.
    if (result != 0 || state->count < 1 || state->count > MAX_PROCS)
        abort();
    static const char prefix[] = "/tmp/.uci//";
    for (int i = 0; i < state->count; i++) {
        const proc_entry &entry = state->procs[i];
        // strnlen returns PATH_BUF when it meets no NUL in that many bytes, so an unterminated
        // path aborts here.
        if (strnlen(entry.base, PATH_BUF) == PATH_BUF ||
            strnlen(entry.alive_path, PATH_BUF) == PATH_BUF)
            abort();
        // An empty path is accepted; sizeof prefix - 1 leaves out the NUL, so just the 11 leading
        // characters must match.
        if (entry.alive_path[0] != '\0' &&
            strncmp(entry.alive_path, prefix, sizeof prefix - 1) != 0)
            abort();
    }
    return 0;
}

// Bounded text formatting and shell quoting, so that no text is cut by
// accident and no configured name is ever run as shell code.
#include "supervisor/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int format_text(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    return static_cast<size_t>(n) < size ? 0 : -1;
}

int join_path(char *buf, size_t size, const char *dir, const char *name, const char *suffix)
{
    return format_text(buf, size, "%s/%s%s", dir, name, suffix);
}

int shell_quote(char *buf, size_t size, const char *text)
{
    size_t at = 0;
    auto put = [&](const char *s) {
        for (; *s; s++) {
            if (at + 1 >= size)
                return false;
            buf[at++] = *s;
        }
        return true;
    };
    bool ok = size > 0 && put("'");
    for (const char *p = text; ok && *p; p++) {
        char one[2] = {*p, '\0'};
        ok = put(*p == '\'' ? "'\\''" : one);
    }
    ok = ok && put("'");
    if (!ok) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    buf[at] = '\0';
    return 0;
}

int make_kill_command(char *buf, size_t size, const char *base)
{
    // "killall -9 %s >/dev/null 2>&1" with the name quoted for the shell.
    // The name is quoted straight into buf: a second buffer of the command's
    // size would take another 16 kB of stack, and every page of it touched
    // once stays private memory for good.
    static const char head[] = "killall -9 ";
    static const char tail[] = " >/dev/null 2>&1";
    size_t at = sizeof head - 1;
    if (size <= at || shell_quote(buf + at, size - at, base) != 0) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    memcpy(buf, head, at);
    at += strlen(buf + at);
    if (size - at < sizeof tail) {
        buf[0] = '\0';
        return -1;
    }
    memcpy(buf + at, tail, sizeof tail);
    return 0;
}

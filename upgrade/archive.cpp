// What a plugin archive may do, checked from its headers before tar runs:
// every member lands inside the data directory (no absolute or climbing
// names, no link that leads out, nothing written through such a link, no
// devices), and all of them fit in the room there. tar runs as root on a file
// a supervised program left, so anything else refuses the whole archive.
#include "upgrade/tar.h"
#include "upgrade/upgrade.h"

#include "supervisor/base.h"
#include "supervisor/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Links followed while resolving one name, as the kernel allows.
constexpr int MAX_LINK_HOPS = 40;
// What the archive did so far, for the members after it: the names it gave
// (a hard link may only name one of them) and the links it made or replaced.
// Held in one fixed arena, so a check costs no memory that lasts.
constexpr size_t VIEW_BUF = 32 * 1024;

struct data_view {
    size_t used;
    bool names_lost;  // the arena filled up: not every name is kept
    // Records of kind, path, NUL, target, NUL. A small archive touches the
    // first page alone.
    char arena[VIEW_BUF];
};

// Record kinds: a member's name, a link the archive made, and a name where a
// link was that the archive replaced with a file.
constexpr char VIEW_NAME = 'n', VIEW_LINK = 'l', VIEW_PLAIN = 'p';

static bool view_add(data_view *v, char kind, const char *path, const char *target)
{
    size_t need = 1 + strlen(path) + 1 + strlen(target) + 1;
    if (v->used + need > sizeof v->arena) {
        if (kind == VIEW_NAME)
            v->names_lost = true;
        return false;
    }
    char *p = v->arena + v->used;
    *p++ = kind;
    p = stpcpy(p, path) + 1;
    stpcpy(p, target);
    v->used += need;
    return true;
}

// The last record of one of the kinds for path, or null.
static const char *view_find(const data_view *v, const char *kinds, const char *path,
                             const char **target)
{
    const char *found = nullptr;
    for (size_t at = 0; at < v->used;) {
        const char *kind = v->arena + at;
        const char *rec_path = kind + 1;
        const char *rec_target = rec_path + strlen(rec_path) + 1;
        if (strchr(kinds, *kind) != nullptr && strcmp(rec_path, path) == 0) {
            found = kind;
            *target = rec_target;
        }
        at = static_cast<size_t>(rec_target + strlen(rec_target) + 1 - v->arena);
    }
    return found;
}

// Whether path (inside the data directory, its links resolved) is a link
// now: one the archive made, else one on disk. 1 with its target, 0 when it
// is not, -1 when a link there cannot be read.
static int link_at(const data_view *v, const char *path, char *target, size_t size)
{
    const char *made = nullptr;
    const char *kind = view_find(v, "lp", path, &made);
    if (kind != nullptr) {
        if (*kind == VIEW_PLAIN)
            return 0;
        return format_text(target, size, "%s", made) == 0 ? 1 : -1;
    }
    char full[ARCHIVE_NAME_BUF + 16];  // DATA_DIR and path
    struct stat st;
    if (join_path(full, sizeof full, DATA_DIR, path) != 0 || lstat(full, &st) != 0 ||
        !S_ISLNK(st.st_mode))
        return 0;
    ssize_t n = readlink(full, target, size - 1);
    if (n < 0 || static_cast<size_t>(n) >= size - 1)
        return -1;
    target[n] = '\0';
    return 1;
}

constexpr int RESOLVED = 0, LEADS_OUT = -1, TOO_DEEP = -2;

// Resolves path from the directory at (both inside the data directory, at
// with its links resolved) the way the kernel will when tar writes: each
// component that is a link is replaced by its target, the last one only when
// follow_last. RESOLVED with the result in out; LEADS_OUT when it leaves the
// data directory, through the link named in via ("" when the path itself
// climbs out); TOO_DEEP for a link loop or a name too long.
static int resolve(const data_view *v, const char *at, const char *path, bool follow_last,
                   char *out, char *via)
{
    char cur[ARCHIVE_NAME_BUF];
    char rest[ARCHIVE_NAME_BUF];
    char target[ARCHIVE_NAME_BUF];
    via[0] = '\0';
    if (format_text(cur, sizeof cur, "%s", at) != 0 || format_text(rest, sizeof rest, "%s", path) != 0)
        return TOO_DEEP;
    if (rest[0] == '/')
        return LEADS_OUT;
    int hops = 0;
    for (;;) {
        char *r = rest;
        while (*r == '/')
            r++;
        if (*r == '\0')
            break;
        size_t len = strcspn(r, "/");
        char comp[ARCHIVE_NAME_BUF];
        memcpy(comp, r, len);
        comp[len] = '\0';
        char *after = r + len;
        while (*after == '/')
            after++;
        memmove(rest, after, strlen(after) + 1);
        if (strcmp(comp, ".") == 0)
            continue;
        if (strcmp(comp, "..") == 0) {
            if (cur[0] == '\0')
                return LEADS_OUT;
            char *slash = strrchr(cur, '/');
            *(slash != nullptr ? slash : cur) = '\0';
            continue;
        }
        char next[ARCHIVE_NAME_BUF];
        if (format_text(next, sizeof next, "%s%s%s", cur, cur[0] != '\0' ? "/" : "", comp) != 0)
            return TOO_DEEP;
        if (rest[0] == '\0' && !follow_last) {
            memcpy(cur, next, sizeof cur);
            break;
        }
        int link = link_at(v, next, target, sizeof target);
        if (link == 0) {
            memcpy(cur, next, sizeof cur);
            continue;
        }
        format_text(via, ARCHIVE_NAME_BUF, "%s", next);
        if (link < 0 || target[0] == '/')
            return LEADS_OUT;
        if (++hops > MAX_LINK_HOPS)
            return TOO_DEEP;
        // The link's target takes its place, read from the link's folder.
        char spliced[ARCHIVE_NAME_BUF];
        if (format_text(spliced, sizeof spliced, "%s/%s", target, rest) != 0)
            return TOO_DEEP;
        memcpy(rest, spliced, sizeof rest);
    }
    memcpy(out, cur, ARCHIVE_NAME_BUF);
    return RESOLVED;
}

constexpr int NAME_ABSOLUTE = -1, NAME_CLIMBS = -2;

// A member's name with "." and empty components dropped, into out. 0, or
// NAME_ABSOLUTE or NAME_CLIMBS: no tar is trusted to strip either the same way.
static int normalize(const char *name, char *out)
{
    if (name[0] == '/')
        return NAME_ABSOLUTE;
    size_t n = 0;
    for (const char *p = name; *p != '\0';) {
        size_t len = strcspn(p, "/");
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return NAME_CLIMBS;
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (n > 0)
                out[n++] = '/';
            memcpy(out + n, p, len);
            n += len;
        }
        p += len;
        while (*p == '/')
            p++;
    }
    out[n] = '\0';
    return 0;
}

// The reason to refuse a member whose resolution failed.
static void say_out(char *why, size_t size, int resolved, const char *via, const char *what)
{
    if (resolved == TOO_DEEP)
        format_text(why, size, "%s: a link loop or a name too long", what);
    else if (via[0] != '\0')
        format_text(why, size, "%s through %s, a link out of the data directory", what, via);
    else
        format_text(why, size, "%s out of the data directory", what);
}

// The member's name with "." and empty components dropped, into name. 0, or
// -1 with the reason in why.
static int check_name(const tar_member *m, char *name, char *why, size_t size)
{
    int norm = normalize(m->name, name);
    if (norm == NAME_ABSOLUTE) {
        format_text(why, size, "an absolute name");
        return -1;
    }
    if (norm == NAME_CLIMBS) {
        format_text(why, size, "a '..' in its name");
        return -1;
    }
    return 0;
}

// Only files, directories and links are extracted. 0, or -1 with the reason
// in why.
static int check_type(const tar_member *m, char *why, size_t size)
{
    const char *kind = nullptr;
    switch (m->type) {
    case '0': case '1': case '2': case '5': return 0;
    case '3': kind = "a character device"; break;
    case '4': kind = "a block device"; break;
    case '6': kind = "a FIFO"; break;
    default: kind = "of a type that is no file, directory or link"; break;
    }
    format_text(why, size, "%s", kind);
    return -1;
}

// Where the member named name (not the data directory itself) lands: its
// folder, links resolved, into parent and its full name from there into
// canon; a file or a directory where a link is may be written through it.
// 0, or -1 with the reason in why.
static int check_place(const data_view *v, const tar_member *m, const char *name, char *parent,
                       char *canon, char *why, size_t size)
{
    char via[ARCHIVE_NAME_BUF], through[ARCHIVE_NAME_BUF];
    const char *slash = strrchr(name, '/');
    const char *last = slash != nullptr ? slash + 1 : name;
    format_text(parent, ARCHIVE_NAME_BUF, "%.*s", static_cast<int>(last - name), name);
    int resolved = resolve(v, "", parent, true, parent, via);
    if (resolved != RESOLVED) {
        say_out(why, size, resolved, via, "written");
        return -1;
    }
    if (format_text(canon, ARCHIVE_NAME_BUF, "%s%s%s", parent, parent[0] != '\0' ? "/" : "", last) != 0) {
        format_text(why, size, "a name too long");
        return -1;
    }
    if ((m->type == '0' || m->type == '5') &&
        (resolved = resolve(v, parent, last, true, through, via)) != RESOLVED) {
        say_out(why, size, resolved, via, "written");
        return -1;
    }
    return 0;
}

// The target of the link a link member makes into *made (null when a hard
// link names no link; target holds what it names then): a symbolic link's
// own, or that of the link a hard link gives a second name. 0, or -1 with
// the reason in why.
static int check_link(const data_view *v, const tar_member *m, char *target, const char **made,
                      char *why, size_t size)
{
    *made = nullptr;
    if (m->type == '2') {
        if (m->link[0] == '/') {
            format_text(why, size, "a symbolic link to an absolute path");
            return -1;
        }
        *made = m->link;
        return 0;
    }
    char to[ARCHIVE_NAME_BUF], to_parent[ARCHIVE_NAME_BUF], via[ARCHIVE_NAME_BUF];
    int to_norm = normalize(m->link, to);
    const char *unused;
    if (to_norm == NAME_ABSOLUTE) {
        format_text(why, size, "a hard link to an absolute path");
        return -1;
    }
    if (to_norm == NAME_CLIMBS || to[0] == '\0') {
        format_text(why, size, "a hard link out of the data directory");
        return -1;
    }
    if (view_find(v, "n", to, &unused) == nullptr) {
        format_text(why, size, v->names_lost ? "a hard link to a member too far back to check"
                                             : "a hard link to no earlier member");
        return -1;
    }
    char *to_slash = strrchr(to, '/');
    const char *to_last = to_slash != nullptr ? to_slash + 1 : to;
    format_text(to_parent, sizeof to_parent, "%.*s", static_cast<int>(to_last - to), to);
    int resolved = resolve(v, "", to_parent, true, to_parent, via);
    if (resolved != RESOLVED) {
        say_out(why, size, resolved, via, "a hard link");
        return -1;
    }
    // A second name of a link is a link too, read from its new folder.
    char to_canon[ARCHIVE_NAME_BUF];
    format_text(to_canon, sizeof to_canon, "%s%s%s", to_parent, to_parent[0] != '\0' ? "/" : "",
                to_last);
    int is_link = link_at(v, to_canon, target, ARCHIVE_NAME_BUF);
    if (is_link < 0) {
        format_text(why, size, "a hard link to a link that cannot be read");
        return -1;
    }
    if (is_link > 0)
        *made = target;
    return 0;
}

// Records what the member does for the members after it: the link it makes
// (made_target, read from parent, must stay inside), or the link on disk it
// replaces, and its name. 0, or -1 with the reason in why.
static int record_member(data_view *v, const tar_member *m, const char *name, const char *parent,
                         const char *canon, const char *made_target, char *why, size_t size)
{
    char out[ARCHIVE_NAME_BUF], via[ARCHIVE_NAME_BUF], target[ARCHIVE_NAME_BUF];
    if (made_target != nullptr) {
        int resolved = resolve(v, parent, made_target, true, out, via);
        if (resolved != RESOLVED) {
            say_out(why, size, resolved, via,
                    m->type == '2' ? "a symbolic link" : "a hard link to a symbolic link");
            return -1;
        }
        if (!view_add(v, VIEW_LINK, canon, made_target)) {
            format_text(why, size, "more links than can be checked");
            return -1;
        }
    } else if (link_at(v, canon, target, sizeof target) != 0) {
        // tar replaces a link with the file or the link it extracts.
        if (m->type != '5' && !view_add(v, VIEW_PLAIN, canon, "")) {
            format_text(why, size, "more links than can be checked");
            return -1;
        }
    }
    view_add(v, VIEW_NAME, name, "");
    return 0;
}

// Checks one member against what the archive did before it and records what
// it does. 0, or -1 with the reason in why.
static int check_member(data_view *v, const tar_member *m, char *why, size_t size)
{
    char name[ARCHIVE_NAME_BUF];
    if (check_name(m, name, why, size) != 0 || check_type(m, why, size) != 0)
        return -1;
    if (name[0] == '\0') {
        if (m->type == '5')
            return 0;
        format_text(why, size, "names the data directory itself");
        return -1;
    }
    char parent[ARCHIVE_NAME_BUF], canon[ARCHIVE_NAME_BUF], target[ARCHIVE_NAME_BUF];
    if (check_place(v, m, name, parent, canon, why, size) != 0)
        return -1;
    const char *made_target = nullptr;  // the target of the link this member makes
    if ((m->type == '1' || m->type == '2') && check_link(v, m, target, &made_target, why, size) != 0)
        return -1;
    return record_member(v, m, name, parent, canon, made_target, why, size);
}

// The links the archive made, read again once all of them exist: a link made
// later may have turned an earlier one outwards ("a -> b/.." then "b -> .").
static int check_links_made(const data_view *v, char *member, char *why, size_t size)
{
    for (size_t at = 0; at < v->used;) {
        const char *kind = v->arena + at;
        const char *path = kind + 1;
        const char *target = path + strlen(path) + 1;
        at = static_cast<size_t>(target + strlen(target) + 1 - v->arena);
        const char *latest = nullptr;
        if (*kind != VIEW_LINK || view_find(v, "lp", path, &latest) != kind)
            continue;
        char parent[ARCHIVE_NAME_BUF], out[ARCHIVE_NAME_BUF], via[ARCHIVE_NAME_BUF];
        const char *slash = strrchr(path, '/');
        format_text(parent, sizeof parent, "%.*s", slash != nullptr ? static_cast<int>(slash - path) : 0,
                    path);
        int resolved = resolve(v, parent, target, true, out, via);
        if (resolved != RESOLVED) {
            format_text(member, ARCHIVE_NAME_BUF, "%s", path);
            say_out(why, size, resolved, via, "a symbolic link");
            return -1;
        }
    }
    return 0;
}

// A name from the archive as one console line can show it.
static void printable(char *text)
{
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p != '\0'; p++)
        if (*p < 0x20 || *p == 0x7f)
            *p = '?';
}

static unsigned long long round_up(unsigned long long n, unsigned long long unit)
{
    return (n + unit - 1) / unit * unit;
}

// The space a member's file frees when tar replaces it: its blocks, when it
// is a regular file of the data directory with no other name.
static unsigned long long replaced_bytes(const char *name, bool *exists)
{
    *exists = false;
    char path[CMD_BUF];
    struct stat st;
    if (join_path(path, sizeof path, DATA_DIR, name) != 0 || lstat(path, &st) != 0)
        return 0;
    *exists = true;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return 0;
    return static_cast<unsigned long long>(st.st_blocks) * 512;
}

// Adds what member m (its name checked to stay inside) takes and gives back.
static void count_member(archive_totals *totals, unsigned long long unit, const tar_member *m)
{
    bool exists = false;
    // Names were checked to stay inside: none is absolute or climbs out.
    unsigned long long freed = replaced_bytes(m->name, &exists);
    if (m->type == '0') {
        totals->need += round_up(m->size, unit);
        totals->freed += freed;
    }
    // A new name costs an inode and a directory entry: one block, to be safe.
    if (!exists)
        totals->need += unit;
}

archive_verdict check_members(FILE *in, unsigned long long unit, const char *package,
                              archive_totals *totals)
{
    static data_view view;
    view.used = 0;
    view.names_lost = false;
    *totals = {};
    tar_reader reader = {};
    reader.in = in;
    tar_member member;
    char why[ARCHIVE_NAME_BUF + 128] = "";
    int next;
    while ((next = tar_next(&reader, &member)) == TAR_MEMBER) {
        if (check_member(&view, &member, why, sizeof why) != 0)
            break;
        count_member(totals, unit, &member);
    }
    totals->headers = reader.headers;
    if (next == TAR_ERROR)
        return ARCHIVE_CUT;
    if (next == TAR_END && check_links_made(&view, member.name, why, sizeof why) == 0)
        return ARCHIVE_TAKEN;
    printable(member.name);
    printable(why);
    printf("upgrade refused: %s: %s: %s\n", package, member.name, why);
    return ARCHIVE_REFUSED;
}

archive_verdict check_archive(const char *package)
{
    archive_room room = {};
    measure_room(&room);
    char command[CMD_BUF];
    format_text(command, sizeof command, "gzip -dc %s 2>/dev/null", package);
    FILE *in = popen(command, "re");
    if (in == nullptr) {
        printf("upgrade refused: cannot read %s: %s\n", package, strerror(errno));
        return ARCHIVE_REFUSED;
    }
    archive_totals totals;
    archive_verdict walked = check_members(in, room.unit, package, &totals);
    // A whole archive was read to the end of the stream, so gzip has checked
    // all of it. Anything else is left unread: gzip, its pipe closed, ends.
    int status = pclose(in);
    if (walked == ARCHIVE_REFUSED)
        return ARCHIVE_REFUSED;
    if (totals.headers == 0 && (walked == ARCHIVE_CUT || status != 0)) {
        printf("upgrade refused: %s is not a tar archive compressed with gzip\n", package);
        return ARCHIVE_NOT_TAR;
    }
    if (walked == ARCHIVE_CUT || status != 0) {
        printf("upgrade refused: %s is not a whole archive\n", package);
        return ARCHIVE_REFUSED;
    }
    return room_suffices(&room, &totals, package) == 0 ? ARCHIVE_TAKEN : ARCHIVE_REFUSED;
}

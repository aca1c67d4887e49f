// Crash states of a disk from the log of every write and flush it received,
// in the dm-log-writes format that qemu's blklogwrites driver writes:
//   sector 0     super block: magic 0x6a736677736872, version 1, the number
//                of entries, the log's sector size (all little-endian)
//   then per entry, from sector 1 on, one sector that starts with the entry
//                (sector, sector count, flags, data length: four 64-bit
//                numbers), followed by the data of a write in whole sectors.
//                Flags: 1 flush, 2 FUA, 4 discard, 8 mark. A flush entry
//                carries no sectors, a discard no data, a mark its data
//                length's worth of text.
// A disk keeps what it acknowledged before a flush; the writes since the last
// flush may reach it in any order or not at all. So the states a power cut can
// leave are, at each flush epoch, the image as it stood at the epoch's start
// plus any subset of the epoch's writes (applied in log order, which settles
// overlapping writes). Those checked here:
//   - every prefix of the log, at every write;
//   - at each epoch, its writes with any single one of them missing;
//   - at each epoch of three or more writes, up to SUBSETS further subsets,
//     each write kept with even odds (all of them when there are fewer).
// A discard reads back as zeros. A FUA write counts as an ordinary write of
// its epoch, which gives at most more states than a real disk can leave.
//
//   crashreplay LOG                           the log's entries, one a line
//   crashreplay LOG BASE OUT ENTRIES          OUT: BASE after the first ENTRIES
//                                             entries of LOG
//   crashreplay LOG BASE OUT --states SUBSETS SEED STRIDE COMMAND
//       writes every crash state to OUT in turn and runs COMMAND (through the
//       shell) on each, with CRASH_STATE naming the state; STRIDE > 1 checks
//       only every STRIDE-th state of each kind (a bounded run). Prints one
//       line per state that COMMAND failed and a summary; exits 1 when any
//       state failed.
//   crashreplay LOG BASE OUT --prefixes STRIDE COMMAND
//       the same with the prefixes only: the states of a device whose every
//       write is durable when it returns (raw flash under block2mtd, which
//       writes each page through and flushes before it returns)
// BASE is the disk as it was when the log began. OUT is written sparse.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

constexpr uint64_t LOG_MAGIC = 0x6a736677736872ULL;
constexpr uint64_t FLAG_FLUSH = 1;
constexpr uint64_t FLAG_FUA = 2;
constexpr uint64_t FLAG_DISCARD = 4;
constexpr uint64_t FLAG_MARK = 8;
constexpr size_t BLOCK = 4096;

struct log_entry {
    uint64_t sector;
    uint64_t sectors;
    uint64_t flags;
    uint64_t data_at; // byte offset of the data in the log
};

struct write_log {
    int fd = -1;
    uint64_t sector_size = 0;
    std::vector<log_entry> entries;
};

static uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static bool read_at(int fd, void *buf, size_t len, uint64_t at)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

static bool write_at(int fd, const void *buf, size_t len, uint64_t at)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

static bool open_log(const char *path, write_log *log)
{
    log->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (log->fd < 0) {
        fprintf(stderr, "crashreplay: %s: %s\n", path, strerror(errno));
        return false;
    }
    unsigned char super[28];
    if (!read_at(log->fd, super, sizeof super, 0) || le64(super) != LOG_MAGIC || le64(super + 8) != 1) {
        fprintf(stderr, "crashreplay: %s is not a dm-log-writes log of version 1\n", path);
        return false;
    }
    uint64_t count = le64(super + 16);
    log->sector_size = super[24] | super[25] << 8 | super[26] << 16 | static_cast<uint64_t>(super[27]) << 24;
    if (log->sector_size < 512 || log->sector_size > 65536 || (log->sector_size & (log->sector_size - 1)) != 0) {
        fprintf(stderr, "crashreplay: %s: sector size %" PRIu64 "\n", path, log->sector_size);
        return false;
    }
    uint64_t at = log->sector_size;
    for (uint64_t i = 0; i < count; i++) {
        unsigned char head[32];
        if (!read_at(log->fd, head, sizeof head, at)) {
            fprintf(stderr, "crashreplay: %s ends within entry %" PRIu64 " of %" PRIu64 "\n", path, i, count);
            return false;
        }
        log_entry e = {le64(head), le64(head + 8), le64(head + 16), at + log->sector_size};
        uint64_t data = 0;
        if (e.flags & FLAG_MARK)
            data = (le64(head + 24) + log->sector_size - 1) / log->sector_size * log->sector_size;
        else if (!(e.flags & FLAG_DISCARD))
            data = e.sectors * log->sector_size;
        log->entries.push_back(e);
        at = e.data_at + data;
    }
    return true;
}

static bool is_write(const log_entry &e)
{
    return !(e.flags & FLAG_MARK) && e.sectors > 0;
}

static const char *kind_of(const log_entry &e)
{
    if (e.flags & FLAG_MARK)
        return "mark";
    if (e.flags & FLAG_DISCARD)
        return "discard";
    if (e.sectors == 0)
        return "flush";
    return (e.flags & FLAG_FLUSH) ? "flush+write" : (e.flags & FLAG_FUA) ? "fua-write" : "write";
}

// Applies one entry to the image in memory.
static bool apply(const write_log &log, const log_entry &e, std::vector<unsigned char> *image)
{
    if (!is_write(e))
        return true;
    uint64_t at = e.sector * log.sector_size;
    uint64_t len = e.sectors * log.sector_size;
    if (at > image->size() || len > image->size() - at) {
        fprintf(stderr, "crashreplay: a write at byte %" PRIu64 " lies beyond the disk\n", at);
        return false;
    }
    if (e.flags & FLAG_DISCARD) {
        memset(image->data() + at, 0, len);
        return true;
    }
    return read_at(log.fd, image->data() + at, len, e.data_at);
}

// The runs of blocks of the image that are not zero, so that a state is
// written as a sparse file in a fraction of the disk's size.
static std::vector<std::pair<size_t, size_t>> data_runs(const std::vector<unsigned char> &image)
{
    static const unsigned char zero[BLOCK] = {};
    std::vector<std::pair<size_t, size_t>> runs;
    size_t run = 0;
    for (size_t at = 0; at <= image.size(); at += BLOCK) {
        bool data = at < image.size() && memcmp(image.data() + at, zero, std::min(BLOCK, image.size() - at)) != 0;
        if (!data && run < at)
            runs.push_back({run, std::min(at, image.size()) - run});
        if (!data)
            run = at + BLOCK;
    }
    return runs;
}

// Writes the image to out, then the kept entries of the log over it.
static bool write_state(int out, const write_log &log, const std::vector<unsigned char> &image,
                        const std::vector<std::pair<size_t, size_t>> &runs, const std::vector<size_t> &kept)
{
    if (ftruncate(out, 0) != 0 || ftruncate(out, static_cast<off_t>(image.size())) != 0)
        return false;
    for (const auto &r : runs) {
        if (!write_at(out, image.data() + r.first, r.second, r.first))
            return false;
    }
    std::vector<unsigned char> data;
    for (size_t i : kept) {
        const log_entry &e = log.entries[i];
        if (!is_write(e))
            continue;
        uint64_t at = e.sector * log.sector_size;
        uint64_t len = e.sectors * log.sector_size;
        if (at > image.size() || len > image.size() - at)
            return false;
        data.assign(len, 0);
        if (!(e.flags & FLAG_DISCARD) && !read_at(log.fd, data.data(), len, e.data_at))
            return false;
        if (!write_at(out, data.data(), len, at))
            return false;
    }
    return true;
}

static bool load_base(const char *path, std::vector<unsigned char> *image)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "crashreplay: %s: %s\n", path, strerror(errno));
        return false;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    image->assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
    bool ok = size > 0 && read_at(fd, image->data(), image->size(), 0);
    close(fd);
    if (!ok)
        fprintf(stderr, "crashreplay: cannot read %s\n", path);
    return ok;
}

struct state_run {
    const write_log *log;
    int out;
    const char *command;
    long stride;
    long states = 0;
    long checked = 0;
    long failed = 0;
    std::string first_failed;
    long kind_seen[3] = {};
    long kind_checked[3] = {};
};

// Writes one state and checks it: base plus the kept entries of the epoch.
static bool check_state(state_run *run, int kind, const std::string &name, const std::vector<unsigned char> &base,
                        const std::vector<std::pair<size_t, size_t>> &runs, const std::vector<size_t> &kept)
{
    run->states++;
    if (run->kind_seen[kind]++ % run->stride != 0)
        return true;
    run->kind_checked[kind]++;
    run->checked++;
    if (!write_state(run->out, *run->log, base, runs, kept)) {
        fprintf(stderr, "crashreplay: cannot write the state: %s\n", strerror(errno));
        return false;
    }
    fflush(stdout);
    setenv("CRASH_STATE", name.c_str(), 1);
    int status = system(run->command);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run->failed++;
        if (run->first_failed.empty())
            run->first_failed = name;
        printf("crashreplay: state %s FAILED\n", name.c_str());
    }
    return true;
}

// True when the write's data is all ones: on flash under block2mtd, an erase
// (or the erased part of a page).
static bool all_ones(const write_log &log, const log_entry &e)
{
    if (!is_write(e) || (e.flags & FLAG_DISCARD))
        return false;
    unsigned char buf[BLOCK];
    uint64_t len = e.sectors * log.sector_size;
    for (uint64_t done = 0; done < len; done += sizeof buf) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, len - done));
        if (!read_at(log.fd, buf, n, e.data_at + done))
            return false;
        for (size_t j = 0; j < n; j++) {
            if (buf[j] != 0xff)
                return false;
        }
    }
    return true;
}

static std::string describe(const write_log &log, size_t i)
{
    const log_entry &e = log.entries[i];
    char text[128];
    snprintf(text, sizeof text, "%zu (%s%s of %" PRIu64 " bytes at byte %" PRIu64 ")", i + 1, kind_of(e),
             all_ones(log, e) ? " of 0xff" : "", e.sectors * log.sector_size, e.sector * log.sector_size);
    return text;
}

// subsets < 0: the prefixes only. The image is taken, not copied: a disk
// image held twice does not fit in a small router's memory.
static int run_states(const write_log &log, std::vector<unsigned char> image, int out, long subsets,
                      unsigned seed, long stride, const char *command)
{
    state_run run = {&log, out, command, stride, 0, 0, 0, "", {}, {}};
    std::mt19937_64 random(seed);
    if (!check_state(&run, 0, "prefix 0 (the disk as the log began)", image, data_runs(image), {}))
        return 2;
    size_t begin = 0;
    while (begin < log.entries.size()) {
        // One epoch: its writes up to the next flush, which ends it.
        std::vector<size_t> writes;
        size_t end = begin;
        for (; end < log.entries.size(); end++) {
            const log_entry &e = log.entries[end];
            // A write that carries a flush begins a new epoch after the flush.
            if ((e.flags & FLAG_FLUSH) && end > begin)
                break;
            if (is_write(e))
                writes.push_back(end);
            if ((e.flags & FLAG_FLUSH) && !is_write(e)) {
                end++;
                break;
            }
        }
        std::vector<std::pair<size_t, size_t>> runs = data_runs(image);
        std::vector<size_t> kept;
        for (size_t w : writes) {
            kept.push_back(w);
            if (!check_state(&run, 0, "prefix " + describe(log, w), image, runs, kept))
                return 2;
        }
        size_t n = subsets < 0 ? 0 : writes.size();
        // The last write missing is a prefix already.
        for (size_t skip = 0; n >= 2 && skip + 1 < n; skip++) {
            kept.clear();
            for (size_t j = 0; j < n; j++) {
                if (j != skip)
                    kept.push_back(writes[j]);
            }
            if (!check_state(&run, 1, "entries " + std::to_string(writes[0] + 1) + "-" +
                                          std::to_string(writes[n - 1] + 1) + " without " +
                                          describe(log, writes[skip]),
                             image, runs, kept))
                return 2;
        }
        // Larger subsets: a kept set that is neither a prefix nor all but
        // one, each drawn once.
        if (n >= 3 && subsets > 0) {
            std::vector<std::vector<bool>> drawn;
            long tries = 0;
            while (static_cast<long>(drawn.size()) < subsets && tries++ < subsets * 50) {
                std::vector<bool> keep(n);
                size_t count = 0;
                for (size_t j = 0; j < n; j++) {
                    keep[j] = random() & 1;
                    count += keep[j];
                }
                size_t lead = 0;
                while (lead < n && keep[lead])
                    lead++;
                if (lead == count || count + 1 >= n)
                    continue;
                bool again = false;
                for (const auto &d : drawn)
                    again = again || d == keep;
                if (again)
                    continue;
                drawn.push_back(keep);
                kept.clear();
                std::string which;
                for (size_t j = 0; j < n; j++) {
                    if (keep[j]) {
                        kept.push_back(writes[j]);
                        which += (which.empty() ? "" : ",") + std::to_string(writes[j] + 1);
                    }
                }
                if (!check_state(&run, 2, "entries " + std::to_string(writes[0] + 1) + "-" +
                                              std::to_string(writes[n - 1] + 1) + " keeping only " + which,
                                 image, runs, kept))
                    return 2;
            }
        }
        for (size_t w : writes) {
            if (!apply(log, log.entries[w], &image))
                return 2;
        }
        begin = end;
    }
    printf("crashreplay: %zu entries; states %ld (prefixes %ld, one write missing %ld, larger subsets %ld), "
           "checked %ld (%ld, %ld, %ld); failed %ld; first failed: %s\n",
           log.entries.size(), run.states, run.kind_seen[0], run.kind_seen[1], run.kind_seen[2], run.checked,
           run.kind_checked[0], run.kind_checked[1], run.kind_checked[2], run.failed,
           run.first_failed.empty() ? "none" : run.first_failed.c_str());
    return run.failed > 0 ? 1 : 0;
}

static bool number(const char *text, long *value)
{
    char *end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 5 && argc != 7 && argc != 9) {
        fprintf(stderr, "usage: crashreplay LOG [BASE OUT ENTRIES | BASE OUT --states SUBSETS SEED STRIDE COMMAND |\n"
                        "                        BASE OUT --prefixes STRIDE COMMAND]\n");
        return 2;
    }
    write_log log;
    if (!open_log(argv[1], &log))
        return 2;
    if (argc == 2) {
        size_t writes = 0;
        size_t flushes = 0;
        for (size_t i = 0; i < log.entries.size(); i++) {
            const log_entry &e = log.entries[i];
            writes += is_write(e);
            flushes += (e.flags & FLAG_FLUSH) != 0;
            printf("%zu %s sector %" PRIu64 " sectors %" PRIu64 "\n", i + 1, kind_of(e), e.sector, e.sectors);
        }
        printf("crashreplay: %zu entries, %zu writes, %zu flushes, sector size %" PRIu64 "\n",
               log.entries.size(), writes, flushes, log.sector_size);
        return 0;
    }
    std::vector<unsigned char> image;
    if (!load_base(argv[2], &image))
        return 2;
    int out = open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "crashreplay: %s: %s\n", argv[3], strerror(errno));
        return 2;
    }
    if (argc == 5) {
        long count = 0;
        if (!number(argv[4], &count) || static_cast<size_t>(count) > log.entries.size()) {
            fprintf(stderr, "crashreplay: ENTRIES must lie between 0 and %zu\n", log.entries.size());
            return 2;
        }
        for (long i = 0; i < count; i++) {
            if (!apply(log, log.entries[static_cast<size_t>(i)], &image))
                return 2;
        }
        return write_state(out, log, image, data_runs(image), {}) ? 0 : 2;
    }
    long subsets = 0;
    long seed = 0;
    long stride = 0;
    if (argc == 7) {
        if (strcmp(argv[4], "--prefixes") != 0 || !number(argv[5], &stride) || stride < 1) {
            fprintf(stderr, "crashreplay: --prefixes STRIDE COMMAND, STRIDE 1 or more\n");
            return 2;
        }
        return run_states(log, std::move(image), out, -1, 0, stride, argv[6]);
    }
    if (strcmp(argv[4], "--states") != 0 || !number(argv[5], &subsets) || !number(argv[6], &seed) ||
        !number(argv[7], &stride) || stride < 1) {
        fprintf(stderr, "crashreplay: --states SUBSETS SEED STRIDE COMMAND, numbers not negative, STRIDE 1 or more\n");
        return 2;
    }
    return run_states(log, std::move(image), out, subsets, static_cast<unsigned>(seed), stride, argv[8]);
}

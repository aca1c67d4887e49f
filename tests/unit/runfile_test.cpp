// The run file: its lock and its event log.
#include "supervisor/text.h"
#include "runfile/runfile.h"
#include "scratch.h"
#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

// Exercises the run file on real files in a scratch directory. Opening it takes a lock, empties
// the file and writes its first line, and later events are appended through the same descriptor
// until the size limit forces a cut back. The descriptor carries the lock, so a test has to close
// it, or unlink the name, before it can open that name again. Long logs are compared with a model
// that works out the expected text separately, and the last test has two threads share one
// descriptor.
class RunFile : public scratch_test {
protected:
    std::string out_of(const std::function<void()> &body)
    {
        testing::internal::CaptureStdout();
        body();
        // Text still in the stdio buffer would miss the capture and turn up in a later one.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(RunFile, OpensLocksEmptiesAndWritesTheFirstLine)
{
    // The old content is far longer than the new first line, so a file that was overwritten but
    // not emptied would show its tail.
    write_file("w.run", std::string(3000, 'o') + "\nold events\n");
    // The mode of a new file depends on the umask; fixing it at 022 makes the 0644 expected below
    // hold wherever the test runs.
    umask(022);
    int fd = open_run_file("w.run", "/opt/dir", 8);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(read_file("w.run"), "/opt/dir");
    // Close-on-exec keeps the descriptor, and the lock with it, out of programs started later;
    // otherwise a child could hold the lock after its parent is gone.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    unlink("fresh.run");
    int fresh = open_run_file("fresh.run", "", 0);
    ASSERT_GE(fresh, 0);
    struct stat st;
    ASSERT_EQ(stat("fresh.run", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 0);
    close(fresh);
    close(fd);
}

TEST_F(RunFile, SecondHolderIsRefusedAndTheFileKept)
{
    // Both opens happen in one process, so the lock has to belong to the open file, as with flock.
    // A POSIX record lock belongs to the process and would let the second open through.
    int first = open_run_file("w.run", "/first", 6);
    ASSERT_GE(first, 0);
    int second = 0;
    EXPECT_EQ(out_of([&] { second = open_run_file("w.run", "/second", 7); }),
              "already in use for w.run\n");
    EXPECT_EQ(second, -1);
    // The refused open must not have emptied the file, so the lock has to be taken before the
    // truncation.
    EXPECT_EQ(read_file("w.run"), "/first");

    close(first);  // the lock ends with its holder
    int third = open_run_file("w.run", "/third", 6);
    EXPECT_GE(third, 0);
    close(third);
}

TEST_F(RunFile, OpenFailuresSayWhy)
{
    int fd = 0;
    EXPECT_EQ(out_of([&] { fd = open_run_file(nullptr, "", 0); }), "NULL file name\n");
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out_of([&] { fd = open_run_file("no-dir/w.run", "", 0); }),
              "failed to open no-dir/w.run\n");
    EXPECT_EQ(fd, -1);

    // A link planted at the run file's name is not followed, so the file it
    // points at is neither created, locked nor emptied.
    write_file("victim", "precious");
    // One link leads to an existing file and the other to a name that does not exist, so following
    // the first would show as lost content and following the second as a new file.
    ASSERT_EQ(symlink("victim", "w.run"), 0);
    ASSERT_EQ(symlink("new-victim", "x.run"), 0);
    EXPECT_EQ(out_of([&] { fd = open_run_file("w.run", "", 0); }), "failed to open w.run\n");
    EXPECT_EQ(out_of([&] { fd = open_run_file("x.run", "", 0); }), "failed to open x.run\n");
    EXPECT_EQ(read_file("victim"), "precious");
    EXPECT_FALSE(file_exists("new-victim"));
}

TEST_F(RunFile, ClaimRecordsTheWorkingDirectoryAndLogsEvents)
{
    auto state = std::make_unique<watch_state>();
    format_text(state->run_path, PATH_BUF, "%s/w.run", (dir + "/data").c_str());
    // The recorded directory is the one the process is in, bin/, not the one that holds the run
    // file. The claim also ends it with a newline, which open_run_file alone does not add.
    ASSERT_EQ(claim_run_file("./watchd", state.get()), 0);
    ASSERT_GT(state->log_fd, 0);

    EXPECT_EQ(log_event(state->log_fd, "one\n", 4), 0);
    EXPECT_EQ(log_event(state->log_fd, "two\n", 4), 0);
    EXPECT_EQ(read_file(dir + "/data/w.run"), dir + "/bin\none\ntwo\n");

    auto other = std::make_unique<watch_state>();
    format_text(other->run_path, PATH_BUF, "%s", state->run_path);
    // Two lines are expected: the first is the one open_run_file prints on its own, the second
    // comes from the claim and names the program.
    EXPECT_EQ(out_of([&] { EXPECT_EQ(claim_run_file("/usr/sbin/watchd", other.get()), -1); }),
              "already in use for " + dir + "/data/w.run\nprocess(/usr/sbin/watchd) already run\n");
    EXPECT_EQ(other->log_fd, -1);
    close(state->log_fd);
}

TEST_F(RunFile, NoLogBeforeTheClaim)
{
    EXPECT_EQ(log_event(0, "line\n", 5), -1);
    EXPECT_EQ(log_event(-1, "line\n", 5), -1);
}

// The log as the cut-back rule says it must look: the first line, then the
// newest whole lines that fit in half the limit after every cut, then the rest.
struct log_model {
    std::string head;
    std::deque<std::string> lines;
    // Members are initialised in the order they are declared, so size can start from the head the
    // caller passed.
    size_t size = head.size();

    void add(const std::string &line)
    {
        // A line that fills the file exactly to the limit still fits; only one byte more causes a
        // cut.
        if (size + line.size() > RUN_FILE_MAX) {
            size_t kept = 0;
            size_t first = lines.size();
            // Walks back from the newest line and stops at the first that would pass half the
            // limit, so what is kept is an unbroken tail. With a limit of 100 and old lines of 30,
            // 25 and 20 bytes, 20 + 25 = 45 stays and the 30 goes. Neither the head nor the
            // incoming line counts towards the half.
            while (first > 0 && kept + lines[first - 1].size() <= RUN_FILE_MAX / 2)
                kept += lines[--first].size();
            lines.erase(lines.begin(), lines.begin() + static_cast<long>(first));
            size = head.size() + kept;
        }
        lines.push_back(line);
        size += line.size();
    }
    std::string text() const
    {
        std::string t = head;
        for (const std::string &l : lines)
            t += l;
        return t;
    }
};

TEST_F(RunFile, LogIsCutBackToItsNewestWholeLinesAndNeverPassesTheLimit)
{
    struct size_case {
        const char *name;
        std::vector<size_t> lengths;  // line lengths, used in turn
    };
    const size_case cases[] = {
        {"short lines", {61}},
        {"exit lines of a 4,000-character name", {4090}},
        {"mixed", {70, 4100, 333, 1, 2047, 9000}},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("w.run");
        const std::string head = dir + "/bin";
        int fd = open_run_file("w.run", head.c_str(), static_cast<int32_t>(head.size()));
        ASSERT_GE(fd, 0);
        // open_run_file writes just the bytes it is given, so the newline that ends the first line
        // is added here, as in the model's head.
        ASSERT_EQ(write(fd, "\n", 1), 1);
        log_model model{head + "\n"};
        size_t biggest = 0;
        size_t written = 0;
        // Counts the bytes logged, not the file's size, so the log has to be cut back more than
        // once in each case.
        for (int i = 0; written < 3 * RUN_FILE_MAX; i++) {
            size_t len = c.lengths[static_cast<size_t>(i) % c.lengths.size()];
            std::string line = "event " + std::to_string(i) + " ";
            // The length includes the prefix and the newline: for 61, "event 0 " takes 8, so 52
            // x's follow. A length shorter than the prefix, such as 1, gives the prefix and
            // newline alone.
            line += std::string(len > line.size() + 1 ? len - line.size() - 1 : 0, 'x') + "\n";
            ASSERT_EQ(log_event(fd, line.data(), static_cast<int32_t>(line.size())), 0);
            model.add(line);
            written += line.size();
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            // The size drops again after a cut, so the limit is checked against the peak over all
            // the writes, not the final size.
            biggest = std::max(biggest, static_cast<size_t>(st.st_size));
        }
        EXPECT_LE(biggest, RUN_FILE_MAX);
        EXPECT_EQ(read_file("w.run"), model.text());
        // The lock is the same one: the file was never swapped for another.
        int second = open_run_file("w.run", "", 0);
        EXPECT_EQ(second, -1);
        close(fd);
    }
}

TEST_F(RunFile, BothThreadsLogWholeLinesThroughACutBack)
{
    // A log just short of the limit, then both threads at once: the first of
    // their lines that does not fit cuts the log back while the other thread
    // writes. Every one of their lines must come out whole, in order, once.
    const std::string head = dir + "/bin";
    const int per_thread = 20;
    // A line follows entirely from its tag and number, so a reader can rebuild it and spot a lost
    // or mixed byte. The filler length varies: for n = 6 it is 2000 + 2262 % 2000 = 2262.
    auto line_of = [](char tag, int n) {
        return std::string(1, tag) + " " + std::to_string(n) + " " +
               std::string(2000 + (n * 377) % 2000, tag) + "\n";
    };
    // Whether a write falls into the other thread's cut depends on timing, so the race is run many
    // times, each on a new file.
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink("w.run");
        int fd = open_run_file("w.run", head.c_str(), static_cast<int32_t>(head.size()));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\n", 1), 1);
        size_t size = head.size() + 1;
        for (int n = 0;; n++) {
            std::string line = line_of('p', n);
            if (size + line.size() > RUN_FILE_MAX - 5000)
                break;
            log_event(fd, line.data(), static_cast<int32_t>(line.size()));
            size += line.size();
        }
        std::atomic<int> ready{0};
        auto writer = [&](char tag) {
            ready++;
            // Each thread spins until both have arrived, so that their writes overlap instead of
            // one thread finishing before the other has started.
            while (ready.load() < 2) {
            }
            for (int n = 0; n < per_thread; n++) {
                std::string line = line_of(tag, n);
                log_event(fd, line.data(), static_cast<int32_t>(line.size()));
            }
        };
        std::thread other(writer, 'm');
        writer('l');
        other.join();

        std::string text = read_file("w.run");
        EXPECT_LE(text.size(), RUN_FILE_MAX);
        std::vector<std::string> lines;
        std::stringstream s(text);
        for (std::string line; std::getline(s, line);)
            lines.push_back(line + "\n");
        ASSERT_GT(lines.size(), 2u);
        EXPECT_EQ(lines[0], head + "\n");
        // -1 stands for no line seen yet, so the first line of l and of m has to be number 0. The
        // first p line may have any number, because the cut drops the oldest.
        std::map<char, int> last = {{'p', -1}, {'l', -1}, {'m', -1}};
        for (size_t i = 1; i < lines.size(); i++) {
            char tag = lines[i][0];
            int n = atoi(lines[i].c_str() + 2);
            ASSERT_TRUE(last.count(tag) == 1 && lines[i] == line_of(tag, n))
                << "line " << i << " is not a whole line: " << lines[i].substr(0, 40);
            // What the cut-back left of the old lines is their end; the new
            // ones all follow, each thread's in order.
            if (last[tag] >= 0 || tag != 'p')
                EXPECT_EQ(n, last[tag] + 1) << "line " << i;
            last[tag] = n;
        }
        EXPECT_EQ(last['l'], per_thread - 1);
        EXPECT_EQ(last['m'], per_thread - 1);
        // A cut leaves at most half the limit in old lines, and the threads add 2 * 20 lines of
        // less than 4100 bytes each.
        EXPECT_LT(text.size(), RUN_FILE_MAX / 2 + 2 * per_thread * 4100) << "the log was cut back";
        close(fd);
        if (HasFailure())
            break;
    }
}

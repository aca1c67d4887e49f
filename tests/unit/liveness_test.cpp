// One pass of the liveness monitor over real files and a real process.
#include "supervisor/text.h"
#include "liveness/liveness.h"
#include "scratch.h"
#include "supervisor/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/wait.h>

// A child that only waits, for the monitor to kill: its pid, or -1.
static pid_t spawn_sleeper()
{
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

class AlivePass : public scratch_test {
protected:
    watch_state *state = nullptr;
    int log_fd = -1;

    void SetUp() override
    {
        scratch_test::SetUp();
        state = new watch_state();
        log_fd = open("events", O_WRONLY | O_CREAT | O_APPEND, 0644);
        state->log_fd = log_fd;
    }
    void TearDown() override
    {
        close(log_fd);
        delete state;
        scratch_test::TearDown();
    }
    // A watched slot whose alive file lies in the scratch directory.
    proc_entry *watch(int index, const std::string &base, int32_t pid)
    {
        proc_entry *entry = &state->procs[index];
        format_text(entry->base, sizeof entry->base, "%s", base.c_str());
        format_text(entry->alive_path, sizeof entry->alive_path, "%s/bin/%s.alive", dir.c_str(),
                    base.c_str());
        entry->pid = pid;
        if (state->count <= index)
            state->count = index + 1;
        return entry;
    }
    std::string alive_file(const proc_entry *entry) { return entry->alive_path; }
};

TEST_F(AlivePass, CountsMissesAndDeletesWhatItFinds)
{
    struct miss_case {
        const char *name;
        uint32_t misses_before;
        bool file_there;
        uint32_t misses_after;
        bool killed;
    };
    const miss_case cases[] = {
        {"found resets nothing", 0, true, 0, false},
        {"found clears one miss", 1, true, 0, false},
        {"found clears two misses", 2, true, 0, false},
        {"first miss", 0, false, 1, false},
        {"second miss", 1, false, 2, false},
        {"third miss kills", 2, false, 0, true},
    };
    // No process has this name, so the kill command finds nothing to kill;
    // the kill of the slot's own child reaches a child of this test, never a
    // process of the machine that happens to hold a made-up pid.
    std::string base = "wd-nobody-" + std::to_string(getpid() % 100000);
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    for (const miss_case &c : cases) {
        SCOPED_TRACE(c.name);
        proc_entry *entry = watch(0, base, child);
        entry->misses = c.misses_before;
        entry->killed = 0;
        if (c.file_there)
            write_file(alive_file(entry), "any content");
        ftruncate(log_fd, 0);

        EXPECT_EQ(check_alive_pass(state), c.killed ? 1 : 0);
        EXPECT_EQ(entry->misses.load(), c.misses_after);
        EXPECT_FALSE(file_exists(alive_file(entry))) << "the file is deleted, never created";
        EXPECT_EQ(entry->killed.load(), c.killed ? child : 0) << "marked with the child's pid";
        EXPECT_EQ(read_file("events"),
                  c.killed ? base + " is not alive, and we will kill it.\n" : "");
    }
    // Only the last case kills.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(AlivePass, LooksOnlyAtRunningWatchedProgramsAmongTheFirstFour)
{
    proc_entry *idle = watch(0, "wd-idle", 0);
    proc_entry *failed = watch(1, "wd-failed", -1);
    proc_entry *unwatched = watch(2, "wd-plain", 77);
    unwatched->alive_path[0] = '\0';
    write_file("wd-plain.alive", "");
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    proc_entry *running = watch(3, "wd-running", child);
    for (proc_entry *entry : {idle, failed, running})
        entry->misses = 2;
    write_file(alive_file(idle), "");
    state->count = 4;

    EXPECT_EQ(check_alive_pass(state), 1);
    EXPECT_EQ(idle->misses.load(), 2u) << "a slot waiting for its restart keeps its count";
    EXPECT_TRUE(file_exists(alive_file(idle)));
    EXPECT_EQ(failed->misses.load(), 2u);
    EXPECT_EQ(unwatched->misses.load(), 0u);
    EXPECT_TRUE(file_exists("wd-plain.alive")) << "an unwatched program's file is never touched";
    EXPECT_EQ(running->killed.load(), child);
    EXPECT_EQ(read_file("events"), "wd-running is not alive, and we will kill it.\n");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(AlivePass, AKillLeavesTheCountsOfTheOtherProgramsAlone)
{
    // Passes driven one by one: the test is the monitor's clock. a falls at
    // this pass; b, checked after it in the same pass, must still count its
    // own miss, and fall at the next pass, not two later.
    pid_t children[3] = {spawn_sleeper(), spawn_sleeper(), spawn_sleeper()};
    for (pid_t child : children)
        ASSERT_GT(child, 0);
    proc_entry *a = watch(0, "wd-unit/a", children[0]);
    proc_entry *b = watch(1, "wd-unit/b", children[1]);
    a->misses = 2;
    b->misses = 1;

    EXPECT_EQ(check_alive_pass(state), 1);
    EXPECT_EQ(a->killed.load(), children[0]);
    EXPECT_EQ(a->misses.load(), 0u);
    EXPECT_EQ(b->killed.load(), 0);
    EXPECT_EQ(b->misses.load(), 2u) << "b's miss of this pass, counted after a's kill";
    int status = 0;
    if (a->killed.load() != children[0])
        kill(children[0], SIGTERM);  // no waiting out a child the pass missed
    ASSERT_EQ(waitpid(children[0], &status, 0), children[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The loop reaps a and starts it again; its count begins afresh.
    a->killed = 0;
    a->pid = children[2];
    EXPECT_EQ(check_alive_pass(state), 1);
    EXPECT_EQ(a->misses.load(), 1u);
    EXPECT_EQ(a->killed.load(), 0);
    EXPECT_EQ(b->killed.load(), children[1]);
    EXPECT_EQ(b->misses.load(), 0u);
    EXPECT_EQ(read_file("events"), "wd-unit/a is not alive, and we will kill it.\n"
                                   "wd-unit/b is not alive, and we will kill it.\n");
    kill(children[2], SIGKILL);
    waitpid(children[2], nullptr, 0);
    if (b->killed.load() != children[1])
        kill(children[1], SIGTERM);
    ASSERT_EQ(waitpid(children[1], &status, 0), children[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(AlivePass, KillsTheProgramByNameWithSignalNine)
{
    // Real processes under a name of their own, short enough for any killall:
    // the slot's child, and a stray of the same name that is not the slot's
    // (left from an earlier run), which only the kill by name reaches.
    std::string base = "wdlive" + std::to_string(getpid() % 100000);
    ASSERT_EQ(system(("cp /bin/sleep '" + base + "'").c_str()), 0);
    pid_t procs[2];
    for (pid_t &proc : procs) {
        proc = fork();
        if (proc == 0) {
            execl(base.c_str(), base.c_str(), "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(proc, 0);
        // Wait until it runs under its own name before it is killed by it.
        std::string comm = "/proc/" + std::to_string(proc) + "/comm";
        for (int i = 0; i < 500 && read_file(comm) != base + "\n"; i++)
            usleep(10000);
    }
    pid_t child = procs[0];
    pid_t stray = procs[1];
    proc_entry *entry = watch(0, base, child);

    for (int pass = 1; pass <= 3; pass++)
        check_alive_pass(state);

    for (pid_t proc : procs) {
        int status = 0;
        ASSERT_EQ(waitpid(proc, &status, 0), proc);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << (proc == stray ? "the stray" : "the child") << ", status " << status;
    }
    EXPECT_EQ(entry->killed.load(), child);
    EXPECT_EQ(entry->misses.load(), 0u);
}

TEST_F(AlivePass, KillsItsOwnChildWhenNoNameMatches)
{
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    proc_entry *entry = watch(0, "wd-unit/no-such-name", child);
    entry->misses = 2;

    EXPECT_EQ(check_alive_pass(state), 1);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(AlivePass, LeavesAChildTheLoopIsReapingToItself)
{
    // Once the loop has begun to reap a child, its pid may soon belong to
    // another process: the monitor must not signal it any more.
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    proc_entry *entry = watch(0, "wd-unit/no-such-name", child);
    entry->misses = 2;
    state->reaping = child;

    EXPECT_EQ(check_alive_pass(state), 1) << "counted as killed all the same";
    EXPECT_EQ(state->signalling.load(), 0);
    // A SIGKILL sent by the pass has reached the child by now, however late
    // it gets to run: it would end with signal 9 whatever came after. The
    // SIGTERM of this test ends it only when the pass left it alone.
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "left running: " << status;

    // Once the loop is done with it, the slot's next child is killed.
    child = spawn_sleeper();
    ASSERT_GT(child, 0);
    entry->pid = child;
    state->reaping = 0;
    entry->misses = 2;
    EXPECT_EQ(check_alive_pass(state), 1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(state->signalling.load(), 0);
}

// Makes pidfd_open fail with ENOSYS in this process and its children, as on a
// kernel before 5.3 (OpenWrt 19.07 and 21.02). 0 once in place.
static int without_pidfd_open()
{
#if defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
    const uint32_t arch = AUDIT_ARCH_I386;
#elif defined(__arm__) && !defined(__ARMEB__)
    const uint32_t arch = AUDIT_ARCH_ARM;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32
    const uint32_t arch = __MIPSEB__ ? AUDIT_ARCH_MIPS : AUDIT_ARCH_MIPSEL;
#else
    const uint32_t arch = 0;
    return -1;
#endif
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return -1;
    return syscall(SYS_pidfd_open, getpid(), 0) == -1 && errno == ENOSYS ? 0 : -1;
}

TEST_F(AlivePass, KillsItsOwnChildOnAKernelWithoutPidfds)
{
    // In a process of its own, which keeps the filter to itself.
    fflush(stdout);
    pid_t tester = fork();
    if (tester == 0) {
        if (without_pidfd_open() != 0)
            _exit(90);
        pid_t child = spawn_sleeper();
        // A name no killall matches, as BusyBox's with a path: only the
        // monitor's own kill of its child can end it.
        proc_entry *entry = watch(0, "wd-unit/no-such-name", child);
        entry->misses = 2;
        check_alive_pass(state);
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            _exit(2);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1);
    }
    ASSERT_GT(tester, 0);
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 90)
        GTEST_SKIP() << "cannot take pidfd_open away here (no seccomp filter allowed)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child was not killed by signal 9";
}

// Start-up helpers: descriptors, the program directory, working directories.
#include "scratch.h"
#include "supervisor/supervisor.h"

#include <ctime>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Runs body in a child process, so the test process keeps its descriptors.
// The child's exit status is the number of failed checks.
template <typename F> static int in_child(F body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(CloseFdsFrom, ClosesEveryDescriptorFromThreeUpAndNothingBelow)
{
    EXPECT_EQ(in_child([] {
                  int bad = 0;
                  for (int fd : {3, 4, 200, 9000})
                      dup2(1, fd);
                  close_fds_from(0);  // 0 or less means 3
                  for (int fd : {0, 1, 2})
                      bad += !is_open(fd);
                  for (int fd : {3, 4, 200, 9000})
                      bad += is_open(fd);
                  return bad;
              }),
              0);
}

TEST(CloseFdsFrom, CostsNoMoreUnderAHugeDescriptorLimit)
{
    // The child's status: the failed checks, or one of these when it cannot measure.
    constexpr int LIMIT_REFUSED = 90;
    constexpr int NO_CLOSE_RANGE = 91;
    int result = in_child([] {
        struct rlimit big = {1048576, 1048576};
        if (setrlimit(RLIMIT_NOFILE, &big) != 0)
            return LIMIT_REFUSED;
#ifdef SYS_close_range
        if (syscall(SYS_close_range, 1048575U, 1048575U, 0U) != 0)
            return NO_CLOSE_RANGE;
#else
        return NO_CLOSE_RANGE;
#endif
        int bad = 0;
        dup2(1, 1048000);
        // Timed by the processor time this process spent, which a busy
        // machine that keeps it waiting does not add to.
        struct timespec t0, t1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
        close_fds_from(3);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
        long long took_us = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
        bad += is_open(1048000);
        // A million close calls take far longer than this.
        bad += took_us > 50000;
        return bad;
    });
    if (result == LIMIT_REFUSED)
        GTEST_SKIP() << "cannot measure: the descriptor limit may not be raised to 2^20 here";
    if (result == NO_CLOSE_RANGE)
        GTEST_SKIP() << "cannot measure: no close_range (a kernel before 5.9), the loop is all there is";
    EXPECT_EQ(result, 0);
}

TEST(OpenStdFds, ReopensAClosedStandardDescriptorOnDevNull)
{
    EXPECT_EQ(in_child([] {
                  close_fds_from(3);
                  close(0);
                  close(2);
                  open_std_fds();
                  char target[64] = "";
                  int bad = !is_open(0) + !is_open(2) + !is_open(1);
                  if (readlink("/proc/self/fd/0", target, sizeof target - 1) < 0)
                      bad++;
                  bad += std::string(target) != "/dev/null";
                  return bad + (open("/dev/null", O_RDONLY) != 3);
              }),
              0);
}

class ProgramDir : public scratch_test {};

TEST_F(ProgramDir, ChangesToTheDirectoryOfTheProgramPathOrSaysWhyNot)
{
    struct dir_case {
        const char *name;
        std::string path;
        int want;
        std::string cwd_after;
        std::string console;  // the line it prints
    };
    const std::string start = dir + "/bin";
    write_file(dir + "/plain-file", "x");
    const std::string long_dir = std::string(5000, 'a');
    const dir_case cases[] = {
        {"null path", "", 0, start, ""},
        {"bare name", "watchd", 0, start, ""},
        {"bare name too long to hold", std::string(5000, 'w'), 0, start, ""},
        {"absolute", dir + "/data/watchd", 0, dir + "/data", ""},
        {"relative", "../data/watchd", 0, dir + "/data", ""},
        {"directly below the root", "/watchd", 0, "/", ""},
        {"missing directory", dir + "/nope/watchd", -1, start,
         "chdir (" + dir + "/nope) error: No such file or directory\n"},
        {"a file in place of the directory", dir + "/plain-file/watchd", -1, start,
         "chdir (" + dir + "/plain-file) error: Not a directory\n"},
        {"too long to hold", long_dir + "/watchd", -1, start,
         "chdir (" + long_dir.substr(0, 4095) + ") error: File name too long\n"},
    };
    for (const dir_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chdir(start.c_str()), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(chdir_to_program_dir(c.path.empty() ? nullptr : c.path.c_str()), c.want);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(cwd, c.cwd_after);
    }
}

TEST_F(ProgramDir, EnsureDirCreatesOnlyTheLastLevel)
{
    EXPECT_EQ(ensure_dir("../data/"), 0);
    // Under umask 0, as some init systems start daemons, it is still closed
    // to group and others.
    mode_t old_mask = umask(0);
    EXPECT_EQ(ensure_dir("fresh/"), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat("fresh", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    write_file("plain-file", "x");
    EXPECT_EQ(ensure_dir("plain-file"), 0);  // present, if not a directory

    testing::internal::CaptureStdout();
    int result = ensure_dir("missing/child/");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mkdir (missing/child/) error: No such file or directory\n");
    EXPECT_EQ(result, -1);
}

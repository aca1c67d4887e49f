// The child launcher: command lines, and real children started from them.
#include "supervisor/text.h"
#include "scratch.h"
#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <string>
#include <sys/wait.h>

// Checks the command line from build_child_args, then starts shell scripts through start_proc and
// spawn_child and compares what they recorded. Here the arguments are joined with single spaces,
// so a whole command line compares as one string. The scripts write to the current directory, and
// their files are complete only once wait_exit has reaped the child.
static std::string joined(const child_args &args)
{
    std::string line;
    for (int i = 0; i < args.argc; i++)
        line += (i ? " " : "") + std::string(args.argv[i]);
    return line;
}

TEST(BuildChildArgs, EachGroupOnlyUnderItsCondition)
{
    struct args_case {
        const char *name;
        const char *path;
        const char *alive;
        int code;
        uint32_t debug;
        int data;
        const char *want;
    };
    // A nonzero code, negative ones included, brings -r, and a nonempty alive path brings -A. The
    // data flag brings -T, -D and -O together.
    const args_case cases[] = {
        {"first start", "torvin-dpi-inner", "", 0, 0, 0, "torvin-dpi-inner"},
        {"restart code", "eng", "", 199, 0, 0, "eng -r 199"},
        {"negative code", "eng", "", -3, 0, 0, "eng -r -3"},
        {"debug is 1 only", "eng", "", 0, 2, 0, "eng"},
        {"debug", "eng", "", 0, 1, 0, "eng -d"},
        {"alive path", "eng", "/tmp/.uci//eng.alive", 0, 0, 0, "eng -A /tmp/.uci//eng.alive"},
        {"data layout", "../data//eng", "", 130, 0, 1,
         "../data//eng -r 130 -T /tmp/.uci/ -D ../data/ -O brd_R7740QX"},
        {"everything", "../data//torvin-dpi-inner", "/tmp/.uci//torvin-dpi-inner.alive", 11, 1,
         1,
         "../data//torvin-dpi-inner -r 11 -d -A /tmp/.uci//torvin-dpi-inner.alive -T /tmp/.uci/ "
         "-D ../data/ -O brd_R7740QX"},
    };
    for (const args_case &c : cases) {
        SCOPED_TRACE(c.name);
        child_args args;
        build_child_args(&args, c.path, c.alive, c.code, c.debug, c.data);
        EXPECT_EQ(joined(args), c.want);
        // The exec calls find the end of the arguments by this null pointer.
        EXPECT_EQ(args.argv[args.argc], nullptr);
    }
}

TEST(BuildChildArgs, TwelveArgumentsAtMostAndNoneCut)
{
    std::string path = "../data//" + std::string(3000, 'p');
    std::string alive = "/tmp/.uci//" + std::string(3000, 'p') + ".alive";
    child_args args;
    build_child_args(&args, path.c_str(), alive.c_str(), 11, 1, 1);
    // The program, -r 11, -d and -A with its path make 6, and three more option pairs make 12. The
    // alive path is therefore at index 5, and argv needs a 13th entry for the null.
    ASSERT_EQ(args.argc, MAX_CHILD_ARGS);
    EXPECT_EQ(args.argv[0], path);
    EXPECT_EQ(args.argv[5], alive);
    EXPECT_EQ(args.argv[12], nullptr);
}

class Launcher : public scratch_test {
protected:
    // A program that records its command line and open descriptors.
    void recorder(const std::string &path)
    {
        // For a script, $0 is the path given to exec, so args shows which layout was started. Each
        // run overwrites both files.
        write_file(path, "#!/bin/sh\n"
                         "echo \"$0 $*\" > args\n"
                         "ls /proc/self/fd | sort -n | tr '\\n' ' ' > fds\n");
        chmod(path.c_str(), 0755);
    }
    int wait_exit(pid_t pid)
    {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal gives -1, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(Launcher, StartsFromTheLayoutTheStateSelects)
{
    recorder("eng");
    recorder("../data/eng");
    static watch_state state = {};
    state.count = 1;
    format_text(state.procs[0].base, PATH_BUF, "eng");
    format_text(state.procs[0].alive_path, PATH_BUF, "/tmp/.uci//eng.alive");

    pid_t pid = start_proc(&state, 0, 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(state.procs[0].pid.load(), pid);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(read_file("args"), "eng -A /tmp/.uci//eng.alive\n");

    // The base stays "eng"; upgraded alone moves the start to ../data/ and adds the data options.
    state.upgraded = 1;
    state.debug = 1;
    pid = start_proc(&state, 0, 130);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(read_file("args"),
              "../data//eng -r 130 -d -A /tmp/.uci//eng.alive -T /tmp/.uci/ -D ../data/ -O "
              "brd_R7740QX\n");
}

TEST_F(Launcher, ChildGetsOnlyTheStandardDescriptors)
{
    recorder("eng");
    // Opened without O_CLOEXEC and kept open across the spawn, so it would show up in the child
    // unless the launcher closes it.
    int leaked = open("leak", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leaked, 3);
    pid_t pid = spawn_child("eng", "", 0, 0, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    close(leaked);
    // ls itself holds one more, for the directory it lists.
    EXPECT_EQ(read_file("fds"), "0 1 2 3 ");
}

TEST_F(Launcher, ProgramThatCannotRunExitsWith129AndSaysWhyOnce)
{
    write_file("not-executable", "data");
    testing::internal::CaptureStdout();
    // Captured output goes to a file, so this text stays in the stdio buffer. A fork would copy
    // it, and a child flushing its copy would print it again.
    printf("pending line without newline, ");  // must not reach the child's output
    pid_t missing = spawn_child("missing", "", 0, 0, 0);
    // Reaping the first child before starting the second fixes the order of the two messages.
    int missing_code = wait_exit(missing);
    pid_t denied = spawn_child("not-executable", "", 0, 0, 0);
    int denied_code = wait_exit(denied);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The fork itself succeeds, so a failed exec shows only in the exit status, not in the
    // returned pid.
    EXPECT_GT(missing, 0);
    EXPECT_EQ(missing_code, EXIT_EXEC_FAILED);
    EXPECT_EQ(denied_code, EXIT_EXEC_FAILED);
    EXPECT_EQ(out, "pending line without newline, "
                   "failed to exec missing, error is No such file or directory\n"
                   "failed to exec not-executable, error is Permission denied\n");
}

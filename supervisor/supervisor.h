// Supervisor core: start-up helpers, the child launcher and the supervision
// loop that keeps the programs running, on the state record of supervisor/base.h.
#pragma once

#include "supervisor/base.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The wait before a program is restarted after any exit but a crash.
constexpr int RESTART_DELAY_SECS = 10;
// The crash back-off: the first SIGSEGV death of a run waits a minute, the
// next ones up to the SEGV_BACKOFF_STEPS-th ten minutes more each, and every
// later one two hours, so that a program that keeps crashing soon stops
// costing the router a restart and a core dump every few seconds.
constexpr int SEGV_BACKOFF_FIRST_SECS = 60;
constexpr int SEGV_BACKOFF_STEP_SECS = 600;
constexpr uint32_t SEGV_BACKOFF_STEPS = 3;
constexpr int SEGV_BACKOFF_MAX_SECS = 7200;

// The most arguments a child ever gets: path, -r N, -d, -A path, and the six
// words of the data layout.
constexpr int MAX_CHILD_ARGS = 12;
// The restart code's text: any int in decimal, its sign and NUL included.
constexpr size_t RESTART_CODE_BUF = 16;

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where one is closed.
void open_std_fds();

// Closes every descriptor from first (3 when first is below 1) upwards.
void close_fds_from(int first);

// Changes to the directory part of the program path. 0 for a null path or a
// bare name (the directory stays), 0 after the change, -1 after a console
// message naming the directory when it cannot be entered (or the path is too
// long to hold).
int chdir_to_program_dir(const char *program_path);

// Makes sure the directory exists (only its last level is created).
// 0 when it exists or was created, -1 otherwise after a console message.
int ensure_dir(const char *path);

// A child's command line, built before the fork so the child only executes it.
struct child_args {
    char code[RESTART_CODE_BUF];
    const char *argv[MAX_CHILD_ARGS + 1];
    int argc;
};

// Builds the command line for path; the vector points into its arguments,
// which must outlive it. Never cuts an argument.
void build_child_args(child_args *args, const char *path, const char *alive_path,
                      int restart_code, uint32_t debug, int from_data_dir);

// Starts path as a child. Returns its pid in the supervisor, -1 when no process
// could be created. The child never returns: it runs the program or exits 129.
pid_t spawn_child(const char *path, const char *alive_path, int restart_code,
                  uint32_t debug, int from_data_dir);

// Starts slot index in the layout the state selects and stores the result in
// its pid, which it also returns.
pid_t start_proc(watch_state *state, int index, int restart_code);

// Runs supervision cycles until supervision gives up.
int supervise(watch_state *state);

// Forgets every slot's child and kills every configured program.
void kill_all(watch_state *state);

// Reaps and restarts children. 0: start a new cycle. -1: the cycle failed.
int reap_children(watch_state *state, int32_t *last_code);

// Matches a reaped pid to its slot and decodes the wait status into code and
// exited. Returns the slot's index, or count when no slot has that pid.
int find_exited_proc(pid_t pid, int status, const watch_state *state, int32_t *code,
                     int32_t *exited);

// Writes the timestamped event line for a reaped program to the run file.
void log_exit(int32_t code, int32_t exited, const char *base, int log_fd);

// Counts one more restart after a SIGSEGV and returns its delay in seconds.
int segv_restart_delay(watch_state *state);

// Supervision loop: kills and starts every program at the top of each cycle,
// reaps exits, logs them, restarts after the fixed delay or the crash
// back-off, and follows the exit-code protocol of the programs.
#include "supervisor/supervisor.h"

#include "supervisor/text.h"
#include "runfile/runfile.h"
#include "upgrade/upgrade.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

// asctime's text, cut to 63 characters: its 24 for a four-digit year fit.
constexpr size_t STAMP_BUF = 64;

int segv_restart_delay(watch_state *state)
{
    uint32_t n = ++state->segv_restarts;
    if (n <= SEGV_BACKOFF_STEPS)
        return SEGV_BACKOFF_FIRST_SECS + static_cast<int>(n - 1) * SEGV_BACKOFF_STEP_SECS;
    return SEGV_BACKOFF_MAX_SECS;
}

void log_exit(int32_t code, int32_t exited, const char *base, int log_fd)
{
    char stamp[STAMP_BUF] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr && asctime_r(&local, stamp) != nullptr) {
        size_t len = strlen(stamp);
        if (len > 0)
            stamp[len - 1] = '\0';  // asctime's newline
    } else {
        stamp[0] = '\0';
    }

    char line[EVENT_BUF];
    if (exited == 1)
        format_text(line, sizeof line, "%s: %s exited normally with code(%d)\n", stamp, base, code);
    else
        format_text(line, sizeof line, "%s: %s killed by signal(%d)\n", stamp, base, code);
    log_event(log_fd, line, static_cast<int32_t>(strlen(line)));
}

int find_exited_proc(pid_t pid, int status, const watch_state *state, int32_t *code,
                     int32_t *exited)
{
    int index = 0;
    for (; index < state->count; index++) {
        if (state->procs[index].pid.load(std::memory_order_relaxed) == pid)
            break;
    }
    if (index >= state->count) {
        printf("No such pid(%d) for reexec\n", static_cast<int>(pid));
        return state->count;
    }
    *exited = 0;
    if (WIFEXITED(status)) {
        *code = WEXITSTATUS(status);
        *exited = 1;
    } else if (WIFSIGNALED(status)) {
        *code = WTERMSIG(status);
    }
    return index;
}

void kill_all(watch_state *state)
{
    for (int i = 0; i < state->count; i++) {
        proc_entry *entry = &state->procs[i];
        // The main thread's own command buffer. Kept off the stack: system()
        // runs below the buffer, and every page of stack that it reaches
        // once stays private memory for the life of the process. Linked
        // after all other zero-filled data (a section the linker places
        // last), so that the few bytes written at its start share a page
        // with the C library's data instead of dirtying one of their own.
        static char command[KILL_CMD_BUF] __attribute__((section(".sbss.kill_command")));
        kill_proc(state, entry, entry->pid.load(std::memory_order_relaxed), command,
                  sizeof command);
        entry->pid.store(0, std::memory_order_relaxed);
    }
}

int reap_children(watch_state *state, int32_t *last_code)
{
    for (;;) {
        int32_t code = 0;
        int32_t exited = 0;
        int status = 0;
        // Which child ended, left unreaped for now: while it is not reaped,
        // its pid belongs to no one else, so the monitor may still signal it.
        // Only children of this thread: the shell of the monitor's system()
        // is the monitor's own to reap. Taken here, it was logged as a
        // stranger and the monitor's system() lost its status.
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | __WNOTHREAD) != 0) {
            puts("failed to waitpid");
            return -1;
        }
        pid_t pid = info.si_pid;
        // From here the monitor leaves this pid alone; a signal it is sending
        // already lands before the reap below.
        state->reaping.store(pid, std::memory_order_seq_cst);
        while (state->signalling.load(std::memory_order_seq_cst) == pid)
            sched_yield();
        if (waitpid(pid, &status, __WNOTHREAD) != pid) {
            state->reaping.store(0, std::memory_order_seq_cst);
            continue;
        }
        int index = find_exited_proc(pid, status, state, &code, &exited);
        if (index >= state->count) {
            state->reaping.store(0, std::memory_order_seq_cst);
            continue;
        }
        proc_entry *entry = &state->procs[index];

        log_exit(code, exited, entry->base, state->log_fd);
        // Only the child the monitor meant to kill: its mark is that child's pid.
        if (code == SIGKILL && entry->killed.load(std::memory_order_relaxed) == pid)
            code = CODE_WATCHDOG_KILLED;
        entry->killed.store(0, std::memory_order_relaxed);
        // The slot no longer names the reaped pid before the monitor may
        // look at it again.
        entry->pid.store(0, std::memory_order_seq_cst);
        state->reaping.store(0, std::memory_order_seq_cst);

        if (exited == 1) {
            *last_code = code;
            if (code == EXIT_EXEC_FAILED)
                return -1;
            if (code == EXIT_INSTALL_PLUGIN || code == EXIT_INSTALL_LUA ||
                code == EXIT_INSTALL_OTHER) {
                install_upgrade(code);
                return 0;
            }
            if (code == EXIT_RESTART_ALL)
                return 0;
        }

        if (exited == 0 && code == SIGSEGV) {
            int delay = segv_restart_delay(state);
            printf("Will restart segv prog after %d secs\n", delay);
            sleep_secs(static_cast<unsigned>(delay));
        } else {
            printf("Will restart normal prog after %d secs\n", RESTART_DELAY_SECS);
            sleep_secs(RESTART_DELAY_SECS);
        }

        if (start_proc(state, index, code) < 0)
            return -1;
    }
}

int supervise(watch_state *state)
{
    int32_t last_code = 0;
    for (;;) {
        kill_all(state);
        state->upgraded = static_cast<uint32_t>(bootchk_upgraded());
        for (int i = 0; i < state->count; i++) {
            if (start_proc(state, i, last_code) < 0)
                return -1;
        }
        if (reap_children(state, &last_code) >= 0)
            continue;
        if (clear_bootchk() != 1) {
            puts("failed for normal boot, exit");
            return -1;
        }
        puts("failed boot, then clean bootchk, and try again");
    }
}

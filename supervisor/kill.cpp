// Killing one program, the same way from the restart of all and from the
// heartbeat check: every process of its name, then our own child for sure.
#include "supervisor/base.h"

#include "supervisor/text.h"

#include <csignal>
#include <cstdlib>
#include <sched.h>

// Sends SIGKILL to the child pid while the slot still names it and the loop
// has not begun to reap it: until it is reaped, its pid belongs to no other
// process. The loop waits for a signal under way before it reaps. Plain
// kill(), so kernels without pidfds (before 5.3) are served alike.
static void kill_child(watch_state *state, const proc_entry *entry, int32_t pid)
{
    // Both threads kill; each takes the mark from 0, so neither can clear
    // the other's while its signal is under way.
    int32_t idle = 0;
    while (!state->signalling.compare_exchange_weak(idle, pid, std::memory_order_seq_cst)) {
        idle = 0;
        sched_yield();
    }
    if (state->reaping.load(std::memory_order_seq_cst) != pid &&
        entry->pid.load(std::memory_order_seq_cst) == pid)
        kill(pid, SIGKILL);
    state->signalling.store(0, std::memory_order_seq_cst);
}

void kill_proc(watch_state *state, const proc_entry *entry, int32_t pid, char *command,
               size_t size)
{
    // By name first: once our child is dead the loop reaps it and starts the
    // program again after its delay, and a killall still under way by then
    // would hit the new instance.
    if (make_kill_command(command, size, entry->base) == 0)
        system(command);
    // A killall that matches only the last part of a name (BusyBox) misses a
    // program named with a path: make sure of our own child.
    if (pid > 0)
        kill_child(state, entry, pid);
}

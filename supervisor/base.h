// The ground every module stands on: the one state record with its process
// table, the fixed locations and values, the exit-code protocol of the
// supervised programs, the buffer sizes, and the two actions both threads
// take, sleeping and killing one program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int MAX_PROCS = 4;

constexpr const char *TMP_DIR = "/tmp/.uci/";
constexpr const char *DATA_DIR = "../data/";
constexpr const char *CONFIG_FILE = "config";
constexpr const char *BOOTCHK_FILE = ".bootchk";
constexpr const char *UPGRADE_PACKAGE = "vqupgrade.tgz";
constexpr const char *LUA_PACKAGE_FILE = "psec";
constexpr const char *DEFAULT_PROC = "torvin-dpi-inner";
constexpr const char *DEFAULT_VERSION = "23.7.20.15";
constexpr const char *DEVICE_MODEL = "brd_R7740QX";

// Exit-code protocol of the supervised programs.
constexpr int EXIT_EXEC_FAILED = 129;
constexpr int EXIT_INSTALL_PLUGIN = 130;
constexpr int EXIT_INSTALL_LUA = 131;
constexpr int EXIT_INSTALL_OTHER = 132;
constexpr int EXIT_RESTART_ALL = 160;
constexpr int CODE_WATCHDOG_KILLED = 199;

// Buffer sizes. Names and most paths fit in PATH_BUF; commands and the paths
// joined below DATA_DIR in CMD_BUF.
constexpr size_t PATH_BUF = 4096;
constexpr size_t CMD_BUF = 8192;
// A kill command with the longest name quoted for the shell: every byte may
// turn into the four bytes '\'' plus the surrounding quotes and fixed words.
constexpr size_t KILL_CMD_BUF = 4 * PATH_BUF + 64;
// An event line holds the longest name whole, plus timestamp and fixed words.
constexpr size_t EVENT_BUF = PATH_BUF + 128;

static_assert(sizeof(off_t) == 8, "file offsets, sizes and directory entries need 64 bits: "
              "on 32-bit glibc build with _FILE_OFFSET_BITS=64");
static_assert(std::atomic<int32_t>::is_always_lock_free, "pid and killed must be plain words");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "misses must be a plain word");

// One supervised program. Written during start-up only, except the three
// atomics; each names its single writer.
struct proc_entry {
    char base[PATH_BUF];
    char alive_path[PATH_BUF];  // empty when the program is not watched
    std::atomic<uint32_t> misses;  // written by the liveness monitor alone
    std::atomic<int32_t> killed;   // the pid the monitor kills: set by it, cleared by the loop
    std::atomic<int32_t> pid;      // written by the main thread: 0 idle, <0 failed launch
};

// The supervisor's whole state. The liveness monitor shares it with the main
// thread without a lock: after start-up only the atomics change while both
// threads run; upgraded and segv_restarts belong to the main thread.
struct watch_state {
    char run_path[PATH_BUF];
    uint32_t debug;
    uint32_t upgraded;
    int32_t log_fd;
    int32_t count;  // programs in the table, at most MAX_PROCS: the configuration caps it
    proc_entry procs[MAX_PROCS];
    uint32_t segv_restarts;
    // A kill of a child, ordered against its reaping: the pid a thread is
    // signalling (taken from 0 by the thread that kills and given back after,
    // so neither thread clears the other's), and the pid the loop is about
    // to reap (set by the loop), each 0 otherwise. A child that is not yet
    // reaped keeps its pid, so no other process can be hit.
    std::atomic<int32_t> signalling;
    std::atomic<int32_t> reaping;
};

// Kills the program of entry: every process of its name through the kill
// command, built in the caller's buffer of size bytes (KILL_CMD_BUF holds any
// name), then its child pid (0 or less for none) with SIGKILL, while the slot
// still names it and the loop has not begun to reap it.
void kill_proc(watch_state *state, const proc_entry *entry, int32_t pid, char *command,
               size_t size);

// Sleeps the given seconds. A test build (WATCHD_TEST_SPEEDUP) divides them by
// the number in the environment variable of that name; the shipped one never
// reads it.
void sleep_secs(unsigned secs);

// The delays of both threads, which a test build may shorten.
#include "supervisor/base.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

// Sleeps in whole seconds; with the speedup macro compiled in, an environment value above 1
// divides the delay, so 10 s at 100 takes 100 ms.
void sleep_secs(unsigned secs)
{
#ifdef WATCHD_TEST_SPEEDUP
    const char *text = getenv("WATCHD_TEST_SPEEDUP");
    unsigned long speedup = text != nullptr ? strtoul(text, nullptr, 10) : 0;
    if (speedup > 1) {
        unsigned long long ns = secs * 1000000000ULL / speedup;
        struct timespec left = {static_cast<time_t>(ns / 1000000000ULL),
                                static_cast<long>(ns % 1000000000ULL)};
        // A signal leaves the unslept rest in left, so the loop resumes with that.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return;
    }
#endif
    sleep(secs);
}

/*
 * Turns the KIV_THREADS text, or else the online processor count, into a thread count from 1 to
 * max_threads.
 */
#include "common/thread_setting.h"

#include <cstdlib>

#include <unistd.h>

namespace kiv {

unsigned threads_for(const char* setting, long online_processors) {
    if (setting != nullptr && *setting >= '1' && *setting <= '9') {
        unsigned long n = 0;
        const char* p = setting;
        // Stopping once n passes max_threads keeps long digit strings from overflowing: "9999"
        // stops at 99 and yields 64, while "12x" falls through to the processors.
        while (*p >= '0' && *p <= '9' && n <= max_threads)
            n = n * 10 + static_cast<unsigned>(*p++ - '0');
        if (*p == '\0' || n > max_threads)
            return n > max_threads ? max_threads : static_cast<unsigned>(n);
    }
    if (online_processors < 1) return 1;
    return online_processors > static_cast<long>(max_threads)
               ? max_threads
               : static_cast<unsigned>(online_processors);
}

unsigned threads_from_environment() {
    return threads_for(std::getenv("KIV_THREADS"), sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace kiv

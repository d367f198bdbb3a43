#include "common/thread_count.h"

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

namespace kiv {

unsigned requested_thread_count(const char* setting) {
    if (setting == nullptr) return 0;
    unsigned long count = 0;
    for (const char* p = setting; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        count = std::min<unsigned long>(count * 10 + static_cast<unsigned long>(*p - '0'),
                                        max_thread_count);
    }
    return static_cast<unsigned>(count);
}

unsigned thread_count_for(const char* setting, long online_processors) {
    const unsigned fallback =
        static_cast<unsigned>(std::clamp<long>(online_processors, 1, max_thread_count));
    const unsigned requested = requested_thread_count(setting);
    return requested == 0 ? fallback : requested;
}

unsigned thread_count_from_environment() {
    return thread_count_for(std::getenv("KIV_THREADS"), sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace kiv

// The thread count from KIV_THREADS and the processor count.
#include <gtest/gtest.h>

#include "common/thread_count.h"

namespace {

TEST(ThreadCount, SettingsAndFallbacks) {
    const struct {
        const char* setting;
        long online;
        unsigned expected;
    } cases[] = {
        {nullptr, 15, 15},
        {"", 15, 15},
        {"1", 15, 1},
        {"7", 15, 7},
        {"007", 15, 7},
        {"32", 15, 32}, // more threads than processors is the user's choice
        {"64", 15, 64},
        {"65", 15, 64},
        {"99999999999999999999999", 15, 64},
        // Not a positive decimal number: ignored.
        {"0", 15, 15},
        {"-3", 15, 15},
        {"+3", 15, 15},
        {" 3", 15, 15},
        {"3 ", 15, 15},
        {"3x", 15, 15},
        {"two", 15, 15},
        // The processor count unknown (-1) or absurd.
        {nullptr, -1, 1},
        {nullptr, 0, 1},
        {"x", 1000, 64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiv::thread_count_for(c.setting, c.online), c.expected)
            << (c.setting ? c.setting : "(unset)") << " with " << c.online << " processors";
    }
}

} // namespace

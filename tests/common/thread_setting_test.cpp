// KIV_THREADS: a decimal number from 1 up, cut to the largest count; anything
// else leaves the choice to the processor count.
#include <gtest/gtest.h>

#include "common/thread_setting.h"

namespace {

TEST(ThreadSetting, NumberOrProcessorCount) {
    struct Case {
        const char* setting;
        long processors;
        unsigned expected;
    };
    const Case cases[] = {
        {nullptr, 15, 15}, {"", 15, 15},    {"1", 15, 1},       {"3", 15, 3},
        {"16", 4, 16},     {"64", 4, 64},   {"65", 4, 64},      {"99999999999", 4, 64},
        {"0", 15, 15},     {"-2", 15, 15},  {"+2", 15, 15},     {"2x", 15, 15},
        {" 2", 15, 15},    {nullptr, 0, 1}, {nullptr, 200, 64}, {"007", 15, 15},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kiv::threads_for(c.setting, c.processors), c.expected)
            << (c.setting ? c.setting : "(unset)") << " on " << c.processors;
}

} // namespace

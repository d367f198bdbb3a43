// The thread count from KIV_THREADS, the affinity mask and the CPU quota.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <sched.h>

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

namespace {

TEST(ThreadCount, QuotaInProcessors) {
    EXPECT_EQ(kiv::processors_for_quota(200000, 100000), 2);
    EXPECT_EQ(kiv::processors_for_quota(150000, 100000), 2); // a part counts whole
    EXPECT_EQ(kiv::processors_for_quota(50000, 100000), 1);
    EXPECT_EQ(kiv::processors_for_quota(0, 100000), 1);
    EXPECT_EQ(kiv::processors_for_quota(1000000000, 1), 64);
    EXPECT_EQ(kiv::processors_for_quota(-1, 100000), std::nullopt); // v1: no quota
    EXPECT_EQ(kiv::processors_for_quota(100000, 0), std::nullopt);

    EXPECT_EQ(kiv::processors_for_cpu_max("max 100000\n"), std::nullopt);
    EXPECT_EQ(kiv::processors_for_cpu_max("300000 100000\n"), 3);
    EXPECT_EQ(kiv::processors_for_cpu_max("250000 100000"), 3);
    EXPECT_EQ(kiv::processors_for_cpu_max(""), std::nullopt);
    EXPECT_EQ(kiv::processors_for_cpu_max("garbage"), std::nullopt);
    EXPECT_EQ(kiv::processors_for_cpu_max("x 100000"), std::nullopt);
}

// The affinity mask belongs to each thread on Linux, and a process started
// from a thread inherits that thread's: a thread limited to two processors
// sees what a process started under such a mask (taskset -c 6,7) sees.
TEST(ThreadCount, TwoProcessorMaskGivesTwoThreads) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "fewer than two processors to choose from";
    cpu_set_t two;
    CPU_ZERO(&two);
    int chosen = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && chosen < 2; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++chosen;
        }
    }
    const long before = kiv::usable_processors();
    long under_mask = -1;
    std::thread limited([&] {
        if (sched_setaffinity(0, sizeof two, &two) == 0) under_mask = kiv::usable_processors();
    });
    limited.join();
    ASSERT_NE(under_mask, -1) << "sched_setaffinity failed";
    // A CPU quota below two processors would lower both counts alike.
    EXPECT_EQ(under_mask, std::min(before, 2L));
    EXPECT_EQ(kiv::thread_count_for(nullptr, under_mask), std::min<unsigned>(before, 2));
    EXPECT_EQ(kiv::thread_count_for("7", under_mask), 7u); // KIV_THREADS still decides
    // The thread that asked is the only one limited.
    EXPECT_EQ(kiv::usable_processors(), before);
}

} // namespace

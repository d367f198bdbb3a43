// How many threads kiv runs: the number of processors this process may run
// on, or what the environment variable KIV_THREADS (or the option
// --threads=N) says. 1 is the single-threaded path that every parallel path
// must match byte for byte.
#pragma once

#include <optional>
#include <string_view>

namespace kiv {

// The largest thread count kiv uses; larger requests are cut to it.
inline constexpr unsigned max_thread_count = 64;

// The thread count a setting asks for: a decimal number from 1 up, cut to
// max_thread_count; 0 for anything else (null, empty, 0, a sign, other
// characters). The rule of KIV_THREADS and of --threads=N alike.
unsigned requested_thread_count(const char* setting);

// The thread count for a KIV_THREADS value (null when the variable is not
// set) where `usable_processors` processors serve the process: a decimal
// number from 1 up is taken (cut to max_thread_count); an unset, empty or
// malformed value (0, a sign, other characters) is ignored and the
// processor count is used, at least 1.
unsigned thread_count_for(const char* setting, long usable_processors);

// The processors a CPU time quota amounts to: `quota` microseconds of
// every `period`, rounded up. None when there is no quota (a negative
// quota, or a period that is not positive).
std::optional<long> processors_for_quota(long long quota, long long period);
// The quota in the contents of a cgroup v2 "cpu.max" file ("max 100000" or
// "150000 100000"): processors_for_quota of its two numbers, none for "max"
// or anything unreadable.
std::optional<long> processors_for_cpu_max(std::string_view contents);

// The processors this process may run on: those of its affinity mask
// (sched_getaffinity), fewer where a CPU quota of its control group (cgroup
// v2 cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us, in its group
// or a group above it) allows less; the online processors when the mask
// cannot be read.
long usable_processors();

// thread_count_for of this process's KIV_THREADS and usable processors.
// Read once at start-up by the command line.
unsigned thread_count_from_environment();

} // namespace kiv

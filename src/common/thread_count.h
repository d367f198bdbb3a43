// How many threads kiv runs: the number of online processors, or what the
// environment variable KIV_THREADS (or the option --threads=N) says. 1 is the single-threaded path
// that every parallel path must match byte for byte.
#pragma once

namespace kiv {

// The largest thread count kiv uses; larger requests are cut to it.
inline constexpr unsigned max_thread_count = 64;

// The thread count a setting asks for: a decimal number from 1 up, cut to
// max_thread_count; 0 for anything else (null, empty, 0, a sign, other
// characters). The rule of KIV_THREADS and of --threads=N alike.
unsigned requested_thread_count(const char* setting);

// The thread count for a KIV_THREADS value (null when the variable is not
// set) on a machine with `online_processors` processors: a decimal number
// from 1 up is taken (cut to max_thread_count); an unset, empty or
// malformed value (0, a sign, other characters) is ignored and the
// processor count is used, at least 1.
unsigned thread_count_for(const char* setting, long online_processors);

// thread_count_for of this process's KIV_THREADS and processor count. Read
// once at start-up by the command line.
unsigned thread_count_from_environment();

} // namespace kiv

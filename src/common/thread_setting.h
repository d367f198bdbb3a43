// How many threads kiv may use: the environment variable KIV_THREADS when it
// holds a decimal number from 1 up (cut to max_threads), the number of online
// processors otherwise. 1 is the single-threaded path that every parallel
// path matches byte for byte.
#pragma once

namespace kiv {

inline constexpr unsigned max_threads = 64;

// The count for a KIV_THREADS value (null when unset) on a machine with
// `online_processors` processors.
unsigned threads_for(const char* setting, long online_processors);

// threads_for of this process's environment and machine.
unsigned threads_from_environment();

} // namespace kiv

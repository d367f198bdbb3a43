// Worker threads that never take an asynchronous signal.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace kiv {

// Starts `count` threads running `body` with their index (0 up), with the
// asynchronous signals (SIGINT, SIGHUP, SIGTERM and the like) blocked in
// them. Fewer threads are started when the system refuses more.
std::vector<std::thread> start_workers(unsigned count, const std::function<void(unsigned)>& body);

} // namespace kiv

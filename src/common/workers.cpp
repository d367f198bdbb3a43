#include "common/workers.h"

#include <csignal>
#include <system_error>

#include <pthread.h>
#include <signal.h>

namespace kiv {

std::vector<std::thread> start_workers(unsigned count, const std::function<void(unsigned)>& body) {
    // A new thread inherits the signal mask of the thread that makes it, so
    // the signals are blocked here around the creation and never reach a
    // worker, not even before its first instruction.
    sigset_t blocked;
    sigfillset(&blocked);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&blocked, synchronous);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    std::vector<std::thread> workers;
    workers.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) workers.emplace_back(body, i);
    } catch (const std::system_error&) {
        // Run with the threads there are; with none the consumer does the work.
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return workers;
}

} // namespace kiv

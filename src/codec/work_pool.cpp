#include "codec/work_pool.h"

#include <csignal>
#include <system_error>

#include <pthread.h>
#include <signal.h>

namespace kiv {

WorkPool::WorkPool(unsigned threads) {
    // A thread inherits the signal mask of its maker: block the signals
    // around the creation so that none reaches a worker.
    sigset_t blocked;
    sigfillset(&blocked);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&blocked, synchronous);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Work with the threads there are; with none, submit() runs the jobs.
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

} // namespace kiv

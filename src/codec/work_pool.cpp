/*
 * Workers sleep on ready_ until a job or stopping_ wakes them.
 */
#include "codec/work_pool.h"

#include "common/workers.h"

namespace kiv {

WorkPool::WorkPool(unsigned threads)
    : threads_(start_workers(threads, [this](unsigned) { work(); })) {}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, or a worker about to wait could miss the wakeup.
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
            // Empty here means stopping; queued jobs run first.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, so jobs overlap and submit() isn't blocked.
        job();
    }
}

} // namespace kiv

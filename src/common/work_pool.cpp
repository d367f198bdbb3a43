#include "common/work_pool.h"

#include "common/workers.h"

namespace kiv {

WorkPool::WorkPool(unsigned threads)
    : threads_(start_workers(threads, [this](unsigned worker) { work(worker); })) {}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkPool::post(std::function<void(unsigned)> job, Lane lane) {
    const auto index = static_cast<unsigned>(lane);
    if (threads_.empty()) {
        {
            std::lock_guard lock(mutex_);
            ++posted_[index];
        }
        job(0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++posted_[index];
        lanes_[index].push_back(std::move(job));
    }
    ready_.notify_one();
}

void WorkPool::work(unsigned worker) {
    for (;;) {
        std::function<void(unsigned)> job;
        {
            std::unique_lock lock(mutex_);
            std::deque<std::function<void(unsigned)>>* lane = nullptr;
            ready_.wait(lock, [&] {
                for (auto& queue : lanes_) {
                    if (!queue.empty()) {
                        lane = &queue;
                        return true;
                    }
                }
                return stopping_;
            });
            if (lane == nullptr) return;
            job = std::move(lane->front());
            lane->pop_front();
        }
        job(worker);
    }
}

} // namespace kiv

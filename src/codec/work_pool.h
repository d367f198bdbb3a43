// A fixed set of worker threads that run submitted jobs in submission order
// (urgent ones first) and hand each result back through a future. The threads start with the
// asynchronous signals blocked, so an interrupt is always taken by the thread
// that made the pool. The destructor finishes the queued jobs and joins every
// thread. With no thread (a count of 0, or none could be started) a job runs
// inside submit() itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv {

class WorkPool {
  public:
    explicit WorkPool(unsigned threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    // An urgent job goes before every job still waiting.
    template <class Job>
    auto submit(Job job, bool urgent = false) -> std::future<std::invoke_result_t<Job>> {
        using Result = std::invoke_result_t<Job>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> result = task->get_future();
        if (threads_.empty()) {
            (*task)();
            return result;
        }
        {
            std::lock_guard lock(mutex_);
            if (urgent)
                queue_.emplace_front([task] { (*task)(); });
            else
                queue_.emplace_back([task] { (*task)(); });
        }
        ready_.notify_one();
        return result;
    }

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Last: the workers start once the members above exist.
    std::vector<std::thread> threads_;
};

} // namespace kiv

// A fixed set of worker threads that run submitted jobs, one pool for all
// the bytes work of a command: the files an adding command packs ahead, the
// segments and blocks of one large file, the entries a reading command
// decodes ahead. Jobs wait in three lanes and a worker takes the oldest job
// of the first lane that has one, so the jobs the command's thread waits on
// right now go before work queued ahead. A worker sleeps only when no lane
// holds a job.
//
// The threads start with the asynchronous signals blocked, so an interrupt
// is always taken by the thread that made the pool. The destructor finishes
// the queued jobs and joins every thread. With no thread (a count of 0, or
// none could be started) a job runs inside submit() itself.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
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
    // Taken in this order.
    enum class Lane : unsigned {
        urgent = 0, // a step the waiting thread needs next (a block to code)
        soon = 1,   // work for what the waiting thread waits on (a segment)
        ahead = 2,  // work for later entries
    };
    static constexpr unsigned lane_count = 3;

    explicit WorkPool(unsigned threads);

    // At most `wanted` threads, fewer when the process's limits leave no
    // room for the workers beside what one thread needs: the address space
    // or data limit (ulimit -v, -d) for each worker's stack and `memory`
    // bytes of its work, the descriptor limit (ulimit -n) for `descriptors`
    // open at once by each. With tight limits the work runs on fewer
    // threads, down to none (the command's thread alone), instead of
    // failing where one thread would not.
    static unsigned threads_within_limits(unsigned wanted, std::uint64_t memory,
                                          unsigned descriptors);
    // The descriptors the limit (ulimit -n) leaves to the command's thread
    // beyond what one thread needs, the half the workers never take; the
    // largest count when there is no limit.
    static std::uint64_t descriptors_beside_workers();
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    // Queues `job`, which is told the index of the worker that runs it (0
    // to size() - 1; 0 when submit() runs it itself).
    void post(std::function<void(unsigned worker)> job, Lane lane);

    // Queues `job` (no arguments) and hands its result back through a
    // future.
    template <class Job>
    auto submit(Job job, Lane lane = Lane::ahead) -> std::future<std::invoke_result_t<Job>> {
        using Result = std::invoke_result_t<Job>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> result = task->get_future();
        post([task](unsigned) { (*task)(); }, lane);
        return result;
    }

    // Jobs posted so far in `lane`: how the work was cut, for tests.
    std::uint64_t posted(Lane lane) const {
        std::lock_guard lock(mutex_);
        return posted_[static_cast<unsigned>(lane)];
    }

  private:
    void work(unsigned worker);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::array<std::deque<std::function<void(unsigned)>>, lane_count> lanes_;
    std::array<std::uint64_t, lane_count> posted_{};
    bool stopping_ = false;
    // Last: the workers start once the members above exist.
    std::vector<std::thread> threads_;
};

} // namespace kiv

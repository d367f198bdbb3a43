// An ordered pipeline: jobs are submitted in order, run on a pool of worker
// threads, and their results are taken back strictly in the order of
// submission by one consumer thread. At most `max_ahead` jobs are between
// submission and consumption, so the memory their results hold is bounded.
//
// A job that throws hands its exception to the consumer, which gets it from
// next() at that job's turn. cancel() (and the destructor) stops the pool:
// jobs not yet started are dropped, running jobs see their stop token and
// may end early, and every worker is joined before the destructor returns,
// so no thread outlives the pipeline. Workers start with the asynchronous
// signals blocked: an interrupt is always handled on the threads kiv had
// before, never in the middle of a worker's job.
//
// With no worker (a count of 0, or threads that could not be started) the
// consumer runs each job itself in next(): the same results, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/workers.h"

namespace kiv {

// Thrown by next() once the pipeline is cancelled: from then on no result
// is handed out, finished or not.
struct PipelineCancelled {};

template <class Result> class OrderedPipeline {
  public:
    // A job learns the pipeline's stop token and which worker runs it (0 to
    // worker_count() - 1; 0 when the consumer runs it), so that it can use
    // that worker's own state.
    using Job = std::function<Result(std::stop_token, unsigned worker)>;

    OrderedPipeline(unsigned worker_count, std::size_t max_ahead)
        : max_ahead_(max_ahead == 0 ? 1 : max_ahead) {
        workers_ = start_workers(worker_count, [this](unsigned worker) { work(worker); });
    }
    ~OrderedPipeline() {
        cancel();
        for (std::thread& worker : workers_) worker.join();
    }
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

    // True when submit() would not wait.
    bool has_room() const {
        std::lock_guard lock(mutex_);
        return slots_.size() < max_ahead_;
    }
    // Jobs submitted and not yet taken by next().
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

    // Queues `job` behind the others, waiting while max_ahead jobs are
    // pending. Returns false (and drops the job) once cancelled. A consumer
    // that also submits must check has_room() first, or it waits for itself.
    bool submit(Job job) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stopping_ || slots_.size() < max_ahead_; });
        if (stopping_) return false;
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->job = std::move(job);
        work_ready_.notify_one();
        return true;
    }

    // Waits up to `timeout` for the oldest pending job to finish; true when
    // it has (next() then returns without waiting). Lets the consumer draw
    // progress while it waits. Requires pending() > 0.
    bool wait_next_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (workers_.empty()) return true; // next() runs it
        return finished_.wait_for(lock, timeout,
                                  [&] { return stopping_ || slots_.front()->finished; });
    }

    // The result of the oldest pending job, waiting for it; rethrows what
    // the job threw, or throws PipelineCancelled. Requires pending() > 0.
    Result next() {
        std::unique_lock lock(mutex_);
        if (workers_.empty() && !stopping_ && !slots_.front()->started) {
            slots_.front()->started = true;
            ++started_;
            lock.unlock();
            run(*slots_.front(), 0);
            lock.lock();
        }
        finished_.wait(lock, [&] { return stopping_ || slots_.front()->finished; });
        if (stopping_) throw PipelineCancelled{};
        std::unique_ptr<Slot> slot = std::move(slots_.front());
        slots_.pop_front();
        --started_;
        room_.notify_one();
        lock.unlock();
        if (slot->error) std::rethrow_exception(slot->error);
        return std::move(*slot->result);
    }

    // Stops the pipeline (see the top of this file). Idempotent.
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.request_stop();
        work_ready_.notify_all();
        room_.notify_all();
        finished_.notify_all();
    }

  private:
    struct Slot {
        Job job;
        std::optional<Result> result;
        std::exception_ptr error;
        bool started = false;
        bool finished = false;
    };

    void run(Slot& slot, unsigned worker) {
        try {
            slot.result.emplace(slot.job(stop_.get_token(), worker));
        } catch (...) {
            slot.error = std::current_exception();
        }
        slot.job = nullptr;
        std::lock_guard lock(mutex_);
        slot.finished = true;
        finished_.notify_all();
    }

    // A worker takes the oldest job nobody has started. `started_` counts
    // the pending slots from the front that have been taken, so the next one
    // to take is slots_[started_].
    void work(unsigned worker) {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return stopping_ || started_ < slots_.size(); });
                if (stopping_) return;
                slot = slots_[started_].get();
                slot->started = true;
                ++started_;
            }
            run(*slot, worker);
        }
    }

    const std::size_t max_ahead_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_; // a job was queued, or stopping
    std::condition_variable finished_;   // a job finished, or stopping
    std::condition_variable room_;       // a result was taken, or stopping
    std::deque<std::unique_ptr<Slot>> slots_;
    std::size_t started_ = 0;
    bool stopping_ = false;
    std::stop_source stop_;
    std::vector<std::thread> workers_;
};

} // namespace kiv

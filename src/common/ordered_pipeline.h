// An ordered pipeline: jobs are submitted in order, run on a pool of worker
// threads (a pool of its own, or the command's pool shared with other work,
// in its `ahead` lane), and their results are taken back strictly in the
// order of submission by one consumer thread. At most `max_ahead` jobs are between
// submission and consumption, so the memory their results hold is bounded.
//
// A job that throws hands its exception to the consumer, which gets it from
// next() at that job's turn. cancel() (and the destructor) stops the pool:
// jobs not yet started are dropped, running jobs see their stop token and
// may end early, and every worker is joined before the destructor returns,
// so no thread outlives the pipeline (on a shared pool: the destructor waits
// until no job of the pipeline is queued or running). Workers start with the asynchronous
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

#include "common/work_pool.h"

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

    // On `worker_count` threads of its own.
    OrderedPipeline(unsigned worker_count, std::size_t max_ahead)
        : own_pool_(std::make_unique<WorkPool>(worker_count)), pool_(*own_pool_),
          inline_(pool_.size() == 0), max_ahead_(max_ahead == 0 ? 1 : max_ahead) {}
    // On `pool`, which must outlive the pipeline.
    OrderedPipeline(WorkPool& pool, std::size_t max_ahead)
        : pool_(pool), inline_(pool.size() == 0), max_ahead_(max_ahead == 0 ? 1 : max_ahead) {}
    ~OrderedPipeline() {
        cancel();
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return queued_ == 0; });
    }
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    unsigned worker_count() const { return pool_.size(); }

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
        if (inline_) return true; // next() runs it
        ++queued_;
        lock.unlock();
        // One job of the pool for each slot: it runs the oldest slot nobody
        // has started.
        pool_.post([this](unsigned worker) { work(worker); }, WorkPool::Lane::ahead);
        return true;
    }

    // Waits up to `timeout` for the oldest pending job to finish; true when
    // it has (next() then returns without waiting). Lets the consumer draw
    // progress while it waits. Requires pending() > 0.
    bool wait_next_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (inline_) return true; // next() runs it
        return finished_.wait_for(lock, timeout,
                                  [&] { return stopping_ || slots_.front()->finished; });
    }

    // The result of the oldest pending job, waiting for it; rethrows what
    // the job threw, or throws PipelineCancelled. Requires pending() > 0.
    Result next() {
        std::unique_lock lock(mutex_);
        if (inline_ && !stopping_ && !slots_.front()->started) {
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
    // to take is slots_[started_]. Once cancelled it only goes.
    void work(unsigned worker) {
        Slot* slot = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!stopping_ && started_ < slots_.size()) {
                slot = slots_[started_].get();
                slot->started = true;
                ++started_;
            }
        }
        if (slot != nullptr) run(*slot, worker);
        std::lock_guard lock(mutex_);
        if (--queued_ == 0) idle_.notify_all();
    }

    std::unique_ptr<WorkPool> own_pool_; // when the pipeline has threads of its own
    WorkPool& pool_;
    const bool inline_; // no worker: the consumer runs each job in next()
    const std::size_t max_ahead_;
    mutable std::mutex mutex_;
    std::condition_variable finished_; // a job finished, or stopping
    std::condition_variable idle_;     // no job of the pipeline is queued or running
    std::condition_variable room_;     // a result was taken, or stopping
    std::deque<std::unique_ptr<Slot>> slots_;
    std::size_t started_ = 0;
    std::size_t queued_ = 0; // jobs posted to the pool and not yet done
    bool stopping_ = false;
    std::stop_source stop_;
};

} // namespace kiv

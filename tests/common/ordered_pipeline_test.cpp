// The ordered pipeline: results in submission order, a bound on the jobs
// ahead of the consumer, errors at their turn, cancellation and signals.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include "common/ordered_pipeline.h"

namespace {

using kiv::OrderedPipeline;

// A count that jobs can wait on, so that a test decides the order in which
// jobs finish without any sleeping.
class Countdown {
  public:
    // The count only grows, so a waiter that arrives late still passes. All waiters are woken
    // because each may wait for a different count.
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void wait_for(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(OrderedPipeline, ResultsComeInSubmissionOrderWhateverOrderJobsFinishIn) {
    // Job 0 finishes only after jobs 1 to 3 have: the consumer still gets 0
    // first.
    OrderedPipeline<int> pipeline(4, 4);
    // One worker is held by job 0 while the others run jobs 1 to 3, and room for 4 lets this
    // thread submit them all before it takes a result.
    ASSERT_EQ(pipeline.worker_count(), 4u);
    Countdown later_done;
    ASSERT_TRUE(pipeline.submit([&](std::stop_token, unsigned) {
        later_done.wait_for(3);
        return 0;
    }));
    for (int i = 1; i < 4; ++i) {
        ASSERT_TRUE(pipeline.submit([&, i](std::stop_token, unsigned) {
            later_done.add();
            return i;
        }));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pipeline.next(), i);
    EXPECT_EQ(pipeline.pending(), 0u);
}

TEST(OrderedPipeline, NoMoreThanMaxAheadJobsBetweenSubmissionAndConsumption) {
    constexpr int jobs = 500;
    // Fewer than the 7 workers, so it is this bound and not the number of threads that holds jobs
    // back.
    constexpr std::size_t max_ahead = 3;
    OrderedPipeline<int> pipeline(7, max_ahead);
    std::atomic<int> consumed{0};
    std::atomic<bool> overrun{false};
    // A producer thread of its own, so that submit() really waits for room.
    std::thread producer([&] {
        for (int i = 0; i < jobs; ++i) {
            pipeline.submit([&, i](std::stop_token, unsigned) {
                // Job i may start only once consumed has reached i - 2: job 3 needs it to be 1 or
                // more, and with 0 the test 3 >= 0 + 3 reports an overrun.
                if (i >= consumed.load() + static_cast<int>(max_ahead)) overrun = true;
                return i * 3;
            });
        }
    });
    for (int i = 0; i < jobs; ++i) {
        while (pipeline.pending() == 0) std::this_thread::yield();
        // Counted before the result is taken: the room it makes may be
        // filled and the new job started before next() returns.
        consumed.fetch_add(1);
        EXPECT_EQ(pipeline.next(), i * 3);
    }
    // After the join this thread is the only one that submits, so has_room() cannot change between
    // the calls below.
    producer.join();
    EXPECT_FALSE(overrun.load());

    // The consumer's own view of the bound.
    for (std::size_t i = 0; i < max_ahead; ++i) {
        EXPECT_TRUE(pipeline.has_room());
        pipeline.submit([](std::stop_token, unsigned) { return 0; });
    }
    EXPECT_FALSE(pipeline.has_room());
    pipeline.next();
    EXPECT_TRUE(pipeline.has_room());
}

TEST(OrderedPipeline, AJobsExceptionReachesTheConsumerAtItsTurn) {
    // With 0 workers the jobs run on the consumer's own thread; the exception must come out at the
    // same turn either way, and the jobs after it must still give their results.
    for (unsigned workers : {0u, 1u, 5u}) {
        OrderedPipeline<std::string> pipeline(workers, 8);
        for (int i = 0; i < 5; ++i) {
            pipeline.submit([i](std::stop_token, unsigned) -> std::string {
                if (i == 2) throw std::runtime_error("job 2");
                return std::to_string(i);
            });
        }
        EXPECT_EQ(pipeline.next(), "0");
        EXPECT_EQ(pipeline.next(), "1");
        try {
            pipeline.next();
            ADD_FAILURE() << "job 2 threw nothing, with " << workers << " workers";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 2");
        }
        EXPECT_EQ(pipeline.next(), "3");
        EXPECT_EQ(pipeline.next(), "4");
    }
}

TEST(OrderedPipeline, EachJobLearnsWhichWorkerRunsIt) {
    // Per-worker state indexed by the worker is touched by one thread only
    // (ThreadSanitizer checks it), and every index is below the count.
    OrderedPipeline<unsigned> pipeline(4, 8);
    std::vector<std::vector<int>> per_worker(pipeline.worker_count());
    int submitted = 0;
    for (int taken = 0; taken < 400; ++taken) {
        // Asking has_room() first keeps submit() from waiting: this thread is also the consumer,
        // and nobody else could make room.
        while (submitted < 400 && pipeline.has_room()) {
            const int n = submitted++;
            pipeline.submit([&per_worker, n](std::stop_token, unsigned worker) {
                // An index out of range is not stored, and so shows up as a total below 400
                // instead of a write past the vector.
                if (worker < per_worker.size()) per_worker[worker].push_back(n);
                return worker;
            });
        }
        EXPECT_LT(pipeline.next(), 4u);
    }
    // Read without a lock only now that all 400 results are taken and no job is left to write.
    std::size_t total = 0;
    for (const auto& jobs : per_worker) total += jobs.size();
    EXPECT_EQ(total, 400u);
}

TEST(OrderedPipeline, WithoutWorkersTheConsumerRunsEachJobInOrder) {
    OrderedPipeline<std::thread::id> pipeline(0, 4);
    EXPECT_EQ(pipeline.worker_count(), 0u);
    for (int i = 0; i < 3; ++i)
        pipeline.submit([](std::stop_token, unsigned) { return std::this_thread::get_id(); });
    // A zero wait succeeds with no worker to run the job: the next result never depends on another
    // thread.
    EXPECT_TRUE(pipeline.wait_next_for(std::chrono::milliseconds(0)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pipeline.next(), std::this_thread::get_id());
}

TEST(OrderedPipeline, CancelStopsRunningJobsDropsQueuedOnesAndRefusesMore) {
    // Both counters are declared outside the block so that they outlive the pipeline and can be
    // read after its destructor has joined the workers.
    std::atomic<int> running{0};
    std::atomic<int> ran{0};
    {
        OrderedPipeline<int> pipeline(2, 10);
        Countdown both_running;
        for (int i = 0; i < 6; ++i) {
            pipeline.submit([&](std::stop_token stop, unsigned) {
                ++ran;
                ++running;
                both_running.add();
                while (!stop.stop_requested()) std::this_thread::yield();
                --running;
                return 0;
            });
        }
        // Without this wait cancel() could come before both workers had started a job, and ran
        // would not be sure to be 2.
        both_running.wait_for(2);
        EXPECT_FALSE(pipeline.wait_next_for(std::chrono::milliseconds(0)));
        pipeline.cancel();
        EXPECT_FALSE(pipeline.submit([](std::stop_token, unsigned) { return 1; }));
        EXPECT_THROW(pipeline.next(), kiv::PipelineCancelled);
    } // joins the workers: the running jobs must have ended
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(ran.load(), 2); // the four queued jobs never started
}

TEST(OrderedPipeline, WorkersRunWithInterruptsBlockedAndTheCallersMaskIsKept) {
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    OrderedPipeline<bool> pipeline(3, 6);
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    // New threads inherit the mask of their creator, so blocking signals for the workers must not
    // leave them blocked in the caller.
    EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));
    EXPECT_EQ(sigismember(&before, SIGTERM), sigismember(&after, SIGTERM));

    for (int i = 0; i < 6; ++i) {
        pipeline.submit([](std::stop_token, unsigned) {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            // A signal sent to the process goes to a thread that does not block it, so interrupts
            // stay off the workers. SIGSEGV must stay open, as a fault belongs to the thread that
            // caused it.
            return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGHUP) == 1 &&
                   sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGSEGV) == 0;
        });
    }
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(pipeline.next()) << "job " << i;
}

TEST(OrderedPipeline, ManyJobsOnManyWorkersSumCorrectly) {
    OrderedPipeline<std::vector<int>> pipeline(7, 16);
    long long total = 0;
    int next_to_submit = 0;
    constexpr int jobs = 2000;
    for (int taken = 0; taken < jobs;) {
        while (next_to_submit < jobs && pipeline.has_room()) {
            const int n = next_to_submit++;
            // Job n returns n % 50 copies of n, so job 123 gives 23 copies, and every fiftieth
            // result is empty and must still take its turn.
            pipeline.submit([n](std::stop_token, unsigned) { return std::vector<int>(n % 50, n); });
        }
        const std::vector<int> result = pipeline.next();
        ASSERT_EQ(result.size(), static_cast<std::size_t>(taken % 50));
        for (int value : result) ASSERT_EQ(value, taken);
        for (int value : result) total += value;
        ++taken;
    }
    // The same sum worked out without the pipeline: job 123 adds 23 * 123 = 2829.
    long long expected = 0;
    for (int n = 0; n < jobs; ++n) expected += static_cast<long long>(n % 50) * n;
    EXPECT_EQ(total, expected);
}

} // namespace

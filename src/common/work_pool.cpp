#include "common/work_pool.h"

#include <sys/resource.h>

#include <algorithm>

#include "common/workers.h"

namespace kiv {

namespace {

// Descriptors one thread of a command may hold at once (the standard
// streams, the archives, a file, a directory being listed) with a margin.
constexpr std::uint64_t descriptors_of_one_thread = 16;

// Half of what the descriptor limit leaves beyond one thread's needs: the
// workers' share, and the command's thread's; UINT64_MAX without a limit.
std::uint64_t half_of_spare_descriptors() {
    struct rlimit current {};
    if (getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    const std::uint64_t limit = current.rlim_cur;
    return limit > descriptors_of_one_thread ? (limit - descriptors_of_one_thread) / 2 : 0;
}

unsigned within_descriptors(unsigned wanted, unsigned per_worker) {
    const std::uint64_t room = half_of_spare_descriptors();
    if (per_worker == 0 || room == UINT64_MAX) return wanted;
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, room / per_worker));
}

unsigned within_memory(unsigned wanted, std::uint64_t per_worker) {
    std::uint64_t limit = UINT64_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit current {};
        if (getrlimit(resource, &current) == 0 && current.rlim_cur != RLIM_INFINITY)
            limit = std::min<std::uint64_t>(limit, current.rlim_cur);
    }
    if (limit == UINT64_MAX) return wanted;
    // A thread's stack is reserved whole; its size follows the stack limit.
    std::uint64_t stack = std::uint64_t{8} << 20;
    struct rlimit stack_limit {};
    if (getrlimit(RLIMIT_STACK, &stack_limit) == 0 && stack_limit.rlim_cur != RLIM_INFINITY)
        stack = std::max<std::uint64_t>(stack_limit.rlim_cur, std::uint64_t{64} << 10);
    // The C library may reserve an arena of address space for each thread
    // that allocates (64 MiB on 64-bit systems); counted, so that the
    // reservations never crowd out the memory itself.
    const std::uint64_t arena =
        sizeof(void*) >= 8 ? std::uint64_t{64} << 20 : std::uint64_t{1} << 20;
    // Half the limit stays for what one thread needs (the program, its
    // buffers, the writer's encoder).
    const std::uint64_t room = limit / 2;
    const std::uint64_t fit = room / (stack + arena + per_worker);
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, fit));
}

} // namespace

unsigned WorkPool::threads_within_limits(unsigned wanted, std::uint64_t memory,
                                         unsigned descriptors) {
    return within_descriptors(within_memory(wanted, memory), descriptors);
}

std::uint64_t WorkPool::descriptors_beside_workers() {
    return half_of_spare_descriptors();
}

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

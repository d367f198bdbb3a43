#include "commands/compress_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/source_file.h"

namespace kiv {

namespace {

// How often the writer redraws the progress of the file it waits for.
constexpr std::chrono::milliseconds progress_interval{100};

// Batches queued ahead of the writer: enough that a large file at the front
// leaves the other workers something to do; their memory is bounded by the
// budget, not by their number.
std::size_t batches_ahead(unsigned threads) {
    return std::clamp<std::size_t>(16 * std::size_t{threads}, 2, 512);
}

} // namespace

CompressAhead::CompressAhead(WorkPool& pool, Source source, Packer packer, AheadRule rule)
    : source_(std::move(source)), packer_(std::move(packer)), rule_(std::move(rule)),
      pipeline_(pool, batches_ahead(pool.size())) {
    fill();
}

CompressAhead::~CompressAhead() {
    pipeline_.cancel();
}

void CompressAhead::fill() {
    bool offered = true;
    while (offered && pipeline_.has_room()) {
        auto files = std::make_shared<std::vector<OfferedFile>>();
        auto shared = std::make_shared<std::vector<std::shared_ptr<Shared>>>();
        const std::uint64_t limit =
            pipeline_.pending() < pipeline_.worker_count() ? small_batch_bytes : batch_bytes;
        std::uint64_t bytes = 0;
        while (files->size() < batch_files && bytes < limit) {
            if (!held_) {
                held_ = source_();
                if (!held_) {
                    offered = false;
                    break;
                }
            }
            const auto size = static_cast<std::uint64_t>(held_->source.status.st_size);
            if (!rule_.packs(size)) {
                held_.reset();
                continue;
            }
            const std::size_t need = static_cast<std::size_t>(size) * rule_.growth;
            // Waits for room while earlier files hold it; a file alone always
            // goes, the rule keeps it far below the budget.
            budget_left_ += given_back_.exchange(0);
            if (need > budget_left_ && !ahead_.empty()) break;
            const std::size_t taken = std::min(need, budget_left_);
            budget_left_ -= taken;
            shared->push_back(std::make_shared<Shared>());
            shared->back()->held = taken;
            ahead_.push_back(Ahead{held_->name, submitted_, files->size(), shared->back()});
            files->push_back(std::move(*held_));
            held_.reset();
            bytes += size;
        }
        if (files->empty()) break;
        files_ += files->size();
        const bool queued =
            pipeline_.submit([this, files, shared](std::stop_token stop, unsigned worker) {
                Results results(files->size());
                for (std::size_t i = 0; i < files->size() && !stop.stop_requested(); ++i) {
                    Shared& file = *(*shared)[i];
                    try {
                        results[i] = packer_((*files)[i], worker, file.progress);
                    } catch (...) {
                        // The writer packs it itself and meets whatever this was.
                    }
                    // What the packed form does not need goes back to the
                    // budget, unless the writer already took the file's room.
                    std::size_t used = 0;
                    if (results[i]) {
                        results[i]->data.shrink_to_fit();
                        used = results[i]->data.capacity();
                    }
                    std::size_t room = file.held.load();
                    if (used < room && file.held.compare_exchange_strong(room, used))
                        given_back_ += room - used;
                }
                return results;
            });
        ++submitted_;
        if (!queued) break;
    }
}

CompressAhead::Results CompressAhead::take_batch() {
    try {
        return pipeline_.next();
    } catch (const PipelineCancelled&) {
        throw;
    } catch (...) {
        return {}; // every file of the batch is the writer's
    }
}

void CompressAhead::reach(std::uint64_t batch, const std::function<void()>& while_waiting) {
    while (taken_ <= batch && taken_ < submitted_) {
        if (taken_ == batch && while_waiting)
            while (!pipeline_.wait_next_for(progress_interval)) while_waiting();
        current_ = take_batch();
        ++taken_;
    }
}

void CompressAhead::drop_front(bool taken) {
    if (!taken) ++wasted_;
    budget_left_ += ahead_.front().shared->held.exchange(0);
    ahead_.pop_front();
}

void CompressAhead::drop_all() {
    while (!ahead_.empty()) drop_front();
    while (taken_ < submitted_) {
        take_batch();
        ++taken_;
    }
    current_.clear();
}

std::optional<PackedFile> CompressAhead::take(const char* name, int fd, std::int64_t size,
                                              const std::function<void(std::int64_t)>& progress) {
    return find(name, fd, size, progress);
}

std::optional<PackedFile> CompressAhead::find(const char* name, int fd, std::int64_t size,
                                              const std::function<void(std::int64_t)>& progress) {
    fill();
    std::size_t at = 0;
    while (at < ahead_.size() && ahead_[at].name != name) ++at;
    if (at == ahead_.size()) {
        // Not queued. When it is the file offered last, held back for want
        // of room, every file queued comes before it and was passed by: they
        // go, and so does the file, which the writer compresses now.
        if (held_ && held_->name == name) {
            held_.reset();
            drop_all();
            fill();
        }
        return std::nullopt;
    }
    while (at-- > 0) drop_front(); // offered, never asked for

    const Ahead wanted = ahead_.front();
    reach(wanted.batch, [&] { progress(wanted.shared->progress.load()); });
    drop_front(true);
    fill();
    if (wanted.index >= current_.size() || !current_[wanted.index]) return std::nullopt;
    std::optional<PackedFile> packed = std::move(current_[wanted.index]);
    current_[wanted.index].reset();

    struct stat status;
    const struct stat& then = packed->as_read;
    // Another file under the name, or the file changed since the worker
    // opened it (any write or change of its status since, also while the
    // worker read it, shows in its status-change time: this look comes
    // after the worker is done), or the writer's own look at it gave
    // another size (it grew between the writer's lstat and its open): the
    // writer reads it as it is now, as one thread does.
    if (fstat(fd, &status) != 0 || !unchanged_since_read(then, status) || then.st_size != size)
        return std::nullopt;
    return packed;
}

} // namespace kiv

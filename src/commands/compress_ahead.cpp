#include "commands/compress_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/source_file.h"

namespace kiv {

namespace {

// How often the writer redraws the progress of the file it waits for.
constexpr std::chrono::milliseconds progress_interval{100};

// A predicted file whose descriptor closes with it, whether its job ran or
// was dropped.
struct OwnedFile {
    PredictedFile file;
    explicit OwnedFile(PredictedFile predicted) : file(std::move(predicted)) {}
    ~OwnedFile() { close(file.fd); }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
};

// Files packed ahead of the writer: enough that a large file at the front
// leaves the other workers something to do; their memory is bounded by the
// budget, not by their number.
std::size_t files_ahead(unsigned threads) {
    return std::min<std::size_t>(8 * std::size_t{threads}, 256);
}

} // namespace

CompressAhead::CompressAhead(unsigned threads, std::unique_ptr<AddLookahead> lookahead,
                             Packer packer)
    : lookahead_(std::move(lookahead)), packer_(std::move(packer)),
      pipeline_(threads, files_ahead(threads)) {
    fill();
}

CompressAhead::~CompressAhead() {
    // The workers stop before the descriptors of files never started go.
    pipeline_.cancel();
}

void CompressAhead::fill() {
    while (!walked_ && pipeline_.has_room()) {
        std::optional<PredictedFile> file = lookahead_->next();
        if (!file) {
            walked_ = true;
            break;
        }
        auto progress = std::make_shared<std::atomic<std::int64_t>>(0);
        ahead_.push_back(Ahead{file->name, file->status, progress});
        const auto owned = std::make_shared<OwnedFile>(std::move(*file));
        const bool queued =
            pipeline_.submit([this, owned, progress](std::stop_token, unsigned worker) {
                return packer_(owned->file, worker, *progress, budget_);
            });
        if (!queued) {
            ahead_.pop_back();
            walked_ = true;
        }
    }
}

void CompressAhead::drop_front() {
    ahead_.pop_front();
    pipeline_.next(); // the result goes, its buffer with it
}

std::optional<PackedFile> CompressAhead::take(const char* name, int fd, std::int64_t size,
                                              const std::function<void(std::int64_t)>& progress) {
    const int saved_errno = errno;
    std::optional<PackedFile> packed = find(name, fd, size, progress);
    errno = saved_errno;
    return packed;
}

std::optional<PackedFile> CompressAhead::find(const char* name, int fd, std::int64_t size,
                                              const std::function<void(std::int64_t)>& progress) {
    fill();
    std::size_t at = 0;
    for (;;) {
        while (at < ahead_.size() && ahead_[at].name != name) ++at;
        if (at < ahead_.size()) break;
        // Not among the files ahead. With the lookahead at its end the file
        // was not predicted, and the files ahead are later ones. Otherwise
        // the pipeline is full of files the writer passed by (refused, or
        // kept from the old archive): they go, and the lookahead goes on.
        if (walked_) return std::nullopt;
        while (!ahead_.empty()) drop_front();
        fill();
        at = 0;
    }
    while (at-- > 0) drop_front(); // predicted, never asked for

    // Another file under the name, or the file changed since the lookahead
    // opened it (any write or change of its status since shows in its
    // status-change time), or the writer's own look at it gave another size
    // (it grew between the writer's lstat and its open): the writer reads it
    // as it is now, as one thread does. Checked again once the worker is
    // done, since the file may change while it reads.
    const struct stat then = ahead_.front().status;
    const auto unchanged = [&] {
        struct stat status;
        return fstat(fd, &status) == 0 && unchanged_since_read(then, status) &&
               then.st_size == size;
    };
    if (!unchanged()) {
        drop_front();
        fill();
        return std::nullopt;
    }
    const auto read_so_far = ahead_.front().progress;
    while (!pipeline_.wait_next_for(progress_interval)) progress(read_so_far->load());
    ahead_.pop_front();
    PackedFile packed = pipeline_.next();
    fill();
    if (!unchanged()) return std::nullopt;
    return packed;
}

} // namespace kiv

// Files compressed ahead of the adding walk. The lookahead predicts the
// files the walk will compress and opens them; workers pack each one into a
// SpillBuffer; the writer, reaching a file at its own turn (after its own
// lstat and open, in entry order, as with one thread), takes the packed
// form when the prediction was right: the same name and the same file. A
// prediction the writer never asks for is dropped; a file that was not
// predicted the writer compresses itself. Either way the bytes written are
// those of one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/add_lookahead.h"
#include "common/ordered_pipeline.h"
#include "common/spill_buffer.h"

namespace kiv {

// One file as a worker packed it: what the writer puts into the archive and
// what it shows.
struct PackedFile {
    explicit PackedFile(SpillBuffer buffer) : data(std::move(buffer)) {}
    SpillBuffer data;            // the entry's data as the archive holds them
    std::uint16_t crc = 0;       // of the data in the archive's form
    std::int32_t plain_size = 0; // sizes for the header
    std::int32_t coded_size = 0;
    bool stored = false;            // kept as "-qz0-": compressing did not make it smaller
    std::int32_t attempt_plain = 0; // sizes of the compressing attempt, for "Frozen"
    std::int32_t attempt_coded = 0;
    unsigned overlong_codes = 0; // of the attempt, noted at the file's turn
    std::int64_t read_bytes = 0; // bytes the attempt passed through the CRC (progress marks)
    std::exception_ptr failure;  // the stored copy failed: thrown once the line is drawn
};

class CompressAhead {
  public:
    // Packs `file` on worker `worker`, keeping `progress` at the bytes read
    // so far, into a buffer that takes its memory from `budget`. The
    // descriptor stays CompressAhead's, which closes it.
    using Packer =
        std::function<PackedFile(const PredictedFile& file, unsigned worker,
                                 std::atomic<std::int64_t>& progress, MemoryBudget& budget)>;

    // Memory all packed files waiting for the writer hold together; beyond
    // it they spill into their files.
    static constexpr std::size_t memory_budget = std::size_t{32} << 20;

    // `threads` workers, a bounded number of files packed ahead.
    CompressAhead(unsigned threads, std::unique_ptr<AddLookahead> lookahead, Packer packer);
    ~CompressAhead();
    CompressAhead(const CompressAhead&) = delete;
    CompressAhead& operator=(const CompressAhead&) = delete;

    unsigned worker_count() const { return pipeline_.worker_count(); }

    // The writer is about to compress `name`, which it opened as `fd`, as a
    // file of `size` bytes (the size its header gives): its packed form when
    // it was packed ahead from that size, waiting for it (and calling
    // `progress` with the bytes read so far while it waits); nothing when
    // the writer must compress it itself.
    std::optional<PackedFile> take(const char* name, int fd, std::int64_t size,
                                   const std::function<void(std::int64_t)>& progress);

  private:
    struct Ahead {
        std::string name;
        struct stat status; // as the lookahead opened it
        std::shared_ptr<std::atomic<std::int64_t>> progress;
    };
    std::optional<PackedFile> find(const char* name, int fd, std::int64_t size,
                                   const std::function<void(std::int64_t)>& progress);
    void fill();
    void drop_front();

    std::unique_ptr<AddLookahead> lookahead_;
    Packer packer_;
    MemoryBudget budget_{memory_budget};
    std::deque<Ahead> ahead_; // the files in the pipeline, in its order
    bool walked_ = false;     // the lookahead has nothing more
    OrderedPipeline<PackedFile> pipeline_;
};

} // namespace kiv

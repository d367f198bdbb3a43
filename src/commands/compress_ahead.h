// Files compressed ahead of the adding writer. The planner offers the files
// the writer will compress (commands/add_plan.h); consecutive ones go to
// the command's pool as one job (a batch), whose worker opens and packs
// each of them into memory; the writer, reaching a file at its own turn
// (after its open, in entry order, as with one thread), takes the packed
// form when it was packed from the very file it opened, unchanged. A file
// offered that the writer never asks for is dropped; a file that was not
// offered, or that a worker could not pack (it could not open it, memory
// ran out, the file changed), the writer compresses itself, through the
// code one thread runs. Either way the bytes written are those of one
// thread, and parallel work never fails where one thread would not.
//
// Packed files wait in memory only: each batch takes its room from a fixed
// budget before it is queued, so nothing spills to scratch space and the
// memory held is bounded whatever the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "commands/source_file.h"
#include "common/ordered_pipeline.h"
#include "common/work_pool.h"

namespace kiv {

// A regular file with data that the writer is going to compress, as the
// planner looked at it.
struct OfferedFile {
    std::string name;
    SourceFile source;
};

// One file as a worker packed it: what the writer puts into the archive and
// what it shows.
struct PackedFile {
    std::vector<unsigned char> data; // the entry's data as the archive holds them
    struct stat as_read {};          // the file packed, as the worker opened it
    std::uint16_t crc = 0;           // of the data in the archive's form
    std::int32_t plain_size = 0;     // sizes for the header
    std::int32_t coded_size = 0;
    bool stored = false;            // kept as "-qz0-": compressing did not make it smaller
    std::int32_t attempt_plain = 0; // sizes of the compressing attempt, for "Frozen"
    std::int32_t attempt_coded = 0;
    unsigned overlong_codes = 0; // of the attempt, noted at the file's turn
    std::int64_t read_bytes = 0; // bytes the attempt passed through the CRC (progress marks)
};

// Which files go ahead and the room their packed forms may take.
struct AheadRule {
    // Whether a file of this size is packed ahead (a large one the writer
    // packs itself, cut into segments on the pool where the method allows).
    std::function<bool(std::uint64_t size)> packs;
    // The packed form holds at most `growth` times the file's size (text
    // conversion may double it).
    unsigned growth = 1;
};

class CompressAhead {
  public:
    // The next file offered, in the writer's order; nothing when none is
    // offered for now (it is asked again later).
    using Source = std::function<std::optional<OfferedFile>()>;
    // Packs `file` on worker `worker`, keeping `progress` at the bytes read
    // so far; nothing when it cannot (the writer then packs it itself).
    using Packer = std::function<std::optional<PackedFile>(const OfferedFile& file, unsigned worker,
                                                           std::atomic<std::int64_t>& progress)>;

    // Memory all packed files waiting for the writer may hold together.
    static constexpr std::size_t memory_budget = std::size_t{32} << 20;
    // A batch: consecutive files up to this much input, or this many.
    static constexpr std::uint64_t batch_bytes = std::uint64_t{256} << 10;
    static constexpr std::size_t batch_files = 64;
    // While fewer batches than workers wait, batches stay this small, so
    // that the first files (or a short list) keep every worker busy.
    static constexpr std::uint64_t small_batch_bytes = std::uint64_t{16} << 10;

    // Jobs on `pool` (which must outlive this), with a bounded number of
    // batches queued ahead.
    CompressAhead(WorkPool& pool, Source source, Packer packer, AheadRule rule);
    ~CompressAhead();
    CompressAhead(const CompressAhead&) = delete;
    CompressAhead& operator=(const CompressAhead&) = delete;

    unsigned worker_count() const { return pipeline_.worker_count(); }
    // Batches and files handed to the pool so far: how the work was cut.
    std::uint64_t batches() const { return submitted_; }
    std::uint64_t files() const { return files_; }
    // Files packed ahead (or queued) that the writer never took.
    std::uint64_t wasted() const { return wasted_; }

    // The writer is about to compress `name`, which it opened as `fd`, as a
    // file of `size` bytes (the size its header gives): its packed form when
    // it was packed ahead from that very file at that size, waiting for it
    // (and calling `progress` with the bytes read so far while it waits);
    // nothing when the writer must compress it itself.
    std::optional<PackedFile> take(const char* name, int fd, std::int64_t size,
                                   const std::function<void(std::int64_t)>& progress);

  private:
    // What the writer and the worker of one file share: the bytes read so
    // far, and the room the file holds in the budget. The room is taken for
    // the largest packed form before the file is queued; the worker gives
    // back what its packed form does not need, and the writer the rest when
    // the file goes. Whoever comes second finds what the other left.
    struct Shared {
        std::atomic<std::int64_t> progress{0};
        std::atomic<std::size_t> held{0};
    };
    struct Ahead {
        std::string name;
        std::uint64_t batch; // its batch, counted from 0
        std::size_t index;   // its place in the batch
        std::shared_ptr<Shared> shared;
    };
    using Results = std::vector<std::optional<PackedFile>>;

    std::optional<PackedFile> find(const char* name, int fd, std::int64_t size,
                                   const std::function<void(std::int64_t)>& progress);
    void fill();
    void drop_front(bool taken = false);
    void drop_all();
    // Makes `current_` the results of batch `batch`, taking (and dropping)
    // those before it.
    void reach(std::uint64_t batch, const std::function<void()>& while_waiting);
    Results take_batch();

    Source source_;
    Packer packer_;
    AheadRule rule_;
    std::size_t budget_left_ = memory_budget;
    std::atomic<std::size_t> given_back_{0}; // by the workers, not yet in budget_left_
    std::deque<Ahead> ahead_;                // the files in the pipeline, in its order
    std::optional<OfferedFile> held_;        // offered, but no room for it yet
    Results current_;                        // the results of batch taken_ - 1
    std::uint64_t taken_ = 0;                // batches taken from the pipeline
    std::uint64_t submitted_ = 0;            // batches queued
    std::uint64_t files_ = 0;                // files queued
    std::uint64_t wasted_ = 0;               // files dropped without being taken
    // Last: its jobs use the members above, and its destructor waits for them.
    OrderedPipeline<Results> pipeline_;
};

} // namespace kiv

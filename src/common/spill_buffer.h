// Bytes one worker produces for the writer: held in memory up to a limit,
// beyond it in an unlinked temporary file in a given directory, and read
// back in the order written. The file has no name once made (O_TMPFILE where
// the file system has it, else mkstemp and an immediate unlink), so nothing
// is left behind whatever ends the process; the descriptor is closed with
// the buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kiv {

// Bytes that several buffers may hold in memory together; beyond it they
// spill. Shared between threads.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t bytes) : left_(bytes) {}
    // Takes up to `wanted` bytes of the budget; returns how many it got.
    std::size_t take(std::size_t wanted);
    void give_back(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t> left_;
};

class SpillBuffer {
  public:
    static constexpr std::size_t default_memory_limit = std::size_t{1} << 20;

    // Holds up to `memory_limit` bytes in memory, and no more than it gets
    // from `budget` when one is given (the budget must outlive the buffer).
    explicit SpillBuffer(std::string directory, std::size_t memory_limit = default_memory_limit,
                         MemoryBudget* budget = nullptr);
    ~SpillBuffer();
    SpillBuffer(SpillBuffer&& other) noexcept;
    SpillBuffer& operator=(SpillBuffer&& other) noexcept;
    SpillBuffer(const SpillBuffer&) = delete;
    SpillBuffer& operator=(const SpillBuffer&) = delete;

    // Appends bytes; throws FatalError when the temporary file cannot be
    // made or written.
    void write(std::span<const std::byte> bytes);
    void write(const void* data, std::size_t size) {
        write({static_cast<const std::byte*>(data), size});
    }
    // Forgets every byte (a temporary file is kept for the next ones).
    void clear();

    std::uint64_t size() const { return memory_.size() + file_size_ + staged_.size(); }
    // True once bytes went past the memory limit into the file.
    bool spilled() const { return fd_ >= 0; }

    // Hands every byte in order to `sink`, in pieces; throws FatalError when
    // the temporary file cannot be read.
    void replay(const std::function<void(std::span<const std::byte>)>& sink);

  private:
    void open_file();
    void flush_staged();

    void release_memory();

    std::string directory_;
    std::size_t memory_limit_;
    MemoryBudget* budget_;
    std::size_t granted_ = 0;       // bytes of memory_limit_ taken from the budget
    std::vector<std::byte> memory_; // the first bytes, up to memory_limit_
    std::vector<std::byte> staged_; // bytes for the file not yet written to it
    std::uint64_t file_size_ = 0;   // bytes written to the file
    int fd_ = -1;
};

} // namespace kiv

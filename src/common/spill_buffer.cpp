/*
 * Buffers a byte stream in memory first and in an unnamed temporary file after that, then hands it
 * back in the order written. A write fills the memory part up to its limit, which a budget shared
 * between threads may lower. The remainder goes through a staging vector that is flushed to the
 * file in large writes. The order of the bytes is therefore memory, file, staged, and an open
 * descriptor marks that the memory part takes no more.
 */
#include "common/spill_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/error.h"

namespace kiv {

namespace {

// File bytes are gathered to this size before each write, and read back in
// pieces of it.
constexpr std::size_t file_piece = std::size_t{64} << 10;

const char write_failure[] = "Cannot write to temporary file";

} // namespace

std::size_t MemoryBudget::take(std::size_t wanted) {
    // Relaxed order is enough because the counter guards no other data. A failed exchange reloads
    // left, so the share is worked out again: with 100 left and 300 wanted the caller gets 100,
    // and the next one gets 0 without an exchange.
    std::size_t left = left_.load(std::memory_order_relaxed);
    std::size_t got;
    do {
        got = std::min(left, wanted);
    } while (got > 0 && !left_.compare_exchange_weak(left, left - got, std::memory_order_relaxed));
    return got;
}

SpillBuffer::SpillBuffer(std::string directory, std::size_t memory_limit, MemoryBudget* budget)
    : directory_(std::move(directory)), memory_limit_(memory_limit), budget_(budget) {}

SpillBuffer::~SpillBuffer() {
    release_memory();
    if (fd_ >= 0) close(fd_);
}

void SpillBuffer::release_memory() {
    // Zeroing the grant afterwards keeps a second call from giving the same bytes back twice.
    if (budget_ != nullptr && granted_ > 0) budget_->give_back(granted_);
    granted_ = 0;
}

// The source is left with no descriptor and no grant, so its destructor neither closes the file
// nor returns budget that now belongs to this buffer.
SpillBuffer::SpillBuffer(SpillBuffer&& other) noexcept
    : directory_(std::move(other.directory_)), memory_limit_(other.memory_limit_),
      budget_(other.budget_), granted_(std::exchange(other.granted_, 0)),
      memory_(std::move(other.memory_)), staged_(std::move(other.staged_)),
      file_size_(std::exchange(other.file_size_, 0)), fd_(std::exchange(other.fd_, -1)) {}

SpillBuffer& SpillBuffer::operator=(SpillBuffer&& other) noexcept {
    if (this != &other) {
        // The old grant must go back before budget_ is overwritten, since it was taken from the
        // old budget.
        release_memory();
        if (fd_ >= 0) close(fd_);
        directory_ = std::move(other.directory_);
        memory_limit_ = other.memory_limit_;
        budget_ = other.budget_;
        granted_ = std::exchange(other.granted_, 0);
        memory_ = std::move(other.memory_);
        staged_ = std::move(other.staged_);
        file_size_ = std::exchange(other.file_size_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void SpillBuffer::open_file() {
    const std::string directory = directory_.empty() ? std::string(".") : directory_;
#ifdef O_TMPFILE
    fd_ = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A failure here is not reported: the directory's file system may lack O_TMPFILE, and mkstemp
    // below decides whether a file can be made at all.
    if (fd_ >= 0) return;
#endif
    std::string pattern = directory + "/qzXXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) throw_fatal(pattern.c_str(), errno);
    unlink(pattern.c_str());
    // mkstemp does not set close-on-exec, so it is set here to match the O_CLOEXEC of the other
    // path.
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

void SpillBuffer::write(std::span<const std::byte> bytes) {
    // Memory is taken from the budget as it is needed; once a byte has gone
    // to the file, all later ones follow it there, to keep the order.
    if (fd_ < 0 && budget_ != nullptr && memory_.size() + bytes.size() > granted_ &&
        granted_ < memory_limit_)
        granted_ += budget_->take(
            std::min(memory_limit_ - granted_, memory_.size() + bytes.size() - granted_));
    // With a limit of 10 and 8 bytes held, a write of 5 puts 2 in memory and 3 in staged_. With a
    // budget the limit is what was granted so far, which may be less than memory_limit_.
    const std::size_t limit = budget_ != nullptr ? granted_ : memory_limit_;
    if (fd_ < 0 && memory_.size() < limit) {
        const std::size_t room = limit - memory_.size();
        const std::size_t now = std::min(room, bytes.size());
        memory_.insert(memory_.end(), bytes.begin(), bytes.begin() + now);
        bytes = bytes.subspan(now);
        if (bytes.empty()) return;
    }
    if (fd_ < 0) open_file();
    staged_.insert(staged_.end(), bytes.begin(), bytes.end());
    if (staged_.size() >= file_piece) flush_staged();
}

void SpillBuffer::flush_staged() {
    std::size_t done = 0;
    while (done < staged_.size()) {
        // Writing at an explicit offset makes a short write resume at done, and leaves the
        // descriptor's own position out of play. file_size_ moves only once the whole stage is
        // written.
        const ssize_t n = pwrite(fd_, staged_.data() + done, staged_.size() - done,
                                 static_cast<off_t>(file_size_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_fatal(write_failure, errno);
        done += static_cast<std::size_t>(n);
    }
    file_size_ += staged_.size();
    staged_.clear();
}

void SpillBuffer::clear() {
    memory_.clear();
    staged_.clear();
    file_size_ = 0;
    // The descriptor stays open, so later bytes go straight to the file from offset 0, and the
    // memory grant is kept until the buffer is destroyed or assigned to.
    if (fd_ >= 0 && ftruncate(fd_, 0) != 0) throw_fatal(write_failure, errno);
}

void SpillBuffer::replay(const std::function<void(std::span<const std::byte>)>& sink) {
    if (!memory_.empty()) sink(memory_);
    if (fd_ < 0) return;
    // Flushing first makes file_size_ cover all bytes past the memory part, so the loop below
    // needs no separate pass over staged_. Nothing is consumed, so the same bytes can be replayed
    // again.
    if (!staged_.empty()) flush_staged();
    std::vector<std::byte> piece(std::min<std::uint64_t>(file_piece, file_size_));
    for (std::uint64_t offset = 0; offset < file_size_;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file_size_ - offset));
        const ssize_t n = pread(fd_, piece.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_fatal("file read error\n", errno);
        sink({piece.data(), static_cast<std::size_t>(n)});
        offset += static_cast<std::uint64_t>(n);
    }
}

} // namespace kiv

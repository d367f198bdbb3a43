/*
 * Walks an archive through one piece of memory: next_header and hold call ensure to bring in the
 * bytes they need, and skip moves on without reading. Bytes given out by hold share ownership of
 * the piece, so ensure then reads into another one instead of overwriting them. When the last
 * owner lets go, the deleter returns a standard piece to SparePieces, which stays alive through
 * the deleter's own reference.
 */
#include "format/archive_window.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace kiv {

std::unique_ptr<unsigned char[]> SparePieces::take() {
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) return nullptr;
    std::unique_ptr<unsigned char[]> piece = std::move(pieces_.back());
    pieces_.pop_back();
    return piece;
}

void SparePieces::give(std::unique_ptr<unsigned char[]> piece) noexcept {
    std::lock_guard lock(mutex_);
    // Within the capacity reserved: no allocation here.
    if (pieces_.size() < most) pieces_.push_back(std::move(piece));
}

std::shared_ptr<unsigned char[]> ArchiveWindow::new_piece(std::size_t capacity) {
    if (capacity != piece_size) return std::make_shared_for_overwrite<unsigned char[]>(capacity);
    std::unique_ptr<unsigned char[]> bytes = spare_->take();
    if (!bytes) bytes = std::make_unique_for_overwrite<unsigned char[]>(piece_size);
    // The deleter owns the bytes from here on, even when the shared state
    // cannot be made.
    return std::shared_ptr<unsigned char[]>(
        bytes.release(), [spare = spare_](unsigned char* piece) {
            spare->give(std::unique_ptr<unsigned char[]>(piece));
        });
}

void ArchiveWindow::ensure(std::size_t length) {
    if (held_ - at_ >= length || ended_) return;
    const std::size_t kept = held_ - at_;
    const std::size_t capacity = std::max(piece_size, length);
    // shared_ stays set even after the holders let go, so a held piece is replaced at the next
    // refill.
    if (!piece_ || shared_ || capacity_ < capacity) {
        // A piece whose bytes someone holds stays as it is: the rest moves
        // to a new one.
        std::shared_ptr<unsigned char[]> fresh = new_piece(capacity);
        if (kept > 0) std::memcpy(fresh.get(), piece_.get() + at_, kept);
        piece_ = std::move(fresh);
        capacity_ = capacity;
        shared_ = false;
    } else if (kept > 0) {
        std::memmove(piece_.get(), piece_.get() + at_, kept);
    }
    // base_ gains what at_ loses, so offset() is unchanged: base_ 1000 with at_ 300 becomes 1300
    // with 0.
    base_ += static_cast<off_t>(at_);
    at_ = 0;
    held_ = kept;
    while (held_ < length) {
        // Asks for all the free room, not just length, so later headers and small data can be
        // served from memory.
        const ssize_t n =
            pread(fd_, piece_.get() + held_, capacity_ - held_, base_ + static_cast<off_t>(held_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The end of the file, or a read that failed: a stream would
            // deliver nothing more there either.
            ended_ = true;
            break;
        }
        held_ += static_cast<std::size_t>(n);
    }
}

bool ArchiveWindow::next_header(EntryHeader& header, bool noconvertcase,
                                const std::function<void()>& before_report) {
    ensure(HEADER_BUFFER_SIZE);
    const std::span<const unsigned char> bytes =
        piece_ ? std::span<const unsigned char>(piece_.get() + at_, held_ - at_)
               : std::span<const unsigned char>();
    const HeaderRead read = read_header(bytes, &header, noconvertcase, before_report);
    at_ += read.length;
    if (read.found) return true;
    end_mark_ = read.length == 1;
    return false;
}

HeldBytes ArchiveWindow::hold(std::size_t length) {
    if (length > hold_limit) return {};
    ensure(length);
    // ensure may stop short at the end of the file; shared_ is set only when bytes are really
    // given out.
    if (held_ - at_ < length) return {};
    shared_ = true;
    return {piece_, std::span<const unsigned char>(piece_.get() + at_, length)};
}

void ArchiveWindow::skip(std::uint64_t length) {
    if (length <= held_ - at_) {
        at_ += static_cast<std::size_t>(length);
        return;
    }
    // offset() must be read before at_ is cleared. With base_ 1000, at_ 40 and held_ 100, skipping
    // 500 sets base_ to 1540; clearing ended_ lets the next ensure read there.
    base_ = offset() + static_cast<off_t>(length);
    at_ = held_ = 0;
    ended_ = false;
}

} // namespace kiv

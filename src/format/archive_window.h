// The walk over an archive file's entries as the reading commands make it:
// the archive is read at its position (pread) in large pieces, each header
// is parsed from the piece in memory, and the data of a small entry stay in
// the piece, shared with whoever decodes them, so the walk makes one system
// call per piece rather than several per entry, and the data are read once.
//
// The window reads the same bytes a stream standing at the same place would
// deliver, and ends where it would: at the end mark, at the end of the file
// or at a read that fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <sys/types.h>

#include "format/header.h"

namespace kiv {

// Bytes of the archive held in memory, with the piece that holds them (it
// stays while they are in use).
struct HeldBytes {
    std::shared_ptr<const unsigned char[]> piece;
    std::span<const unsigned char> bytes;
};

// Pieces whose bytes nobody holds any more, kept to be read into again
// rather than given back to the system and faulted in afresh. The last
// holder of a piece, on whatever thread, puts it here.
class SparePieces {
  public:
    SparePieces() { pieces_.reserve(most); }
    // A spare piece, or null.
    std::unique_ptr<unsigned char[]> take();
    void give(std::unique_ptr<unsigned char[]> piece) noexcept;

  private:
    static constexpr std::size_t most = 16;
    std::mutex mutex_;
    std::vector<std::unique_ptr<unsigned char[]>> pieces_;
};

class ArchiveWindow {
  public:
    // Bytes read at once.
    static constexpr std::size_t piece_size = std::size_t{256} << 10;
    // Data up to this size are held for their decoder; larger ones are read
    // by it at their position.
    static constexpr std::size_t hold_limit = std::size_t{64} << 10;

    // The archive open as `fd`, from `start` on (where its first header is).
    ArchiveWindow(int fd, off_t start) : fd_(fd), base_(start) {}

    // Reads the next header as get_header does (reporting a wrong checksum
    // after `before_report`); false at the end of the archive. The window
    // then stands at the entry's data.
    bool next_header(EntryHeader& header, bool noconvertcase,
                     const std::function<void()>& before_report);
    // Where the window stands in the file.
    off_t offset() const { return base_ + static_cast<off_t>(at_); }
    // The `length` bytes from where the window stands, without moving it,
    // when they are no more than hold_limit and the file has them all; else
    // nothing held (an empty piece).
    HeldBytes hold(std::size_t length);
    // Moves past `length` bytes (past the end of the file as well, as a
    // stream seeks there).
    void skip(std::uint64_t length);
    // After next_header returned false: whether it met the end mark (a zero
    // byte) rather than the end of the file or a read error.
    bool stopped_at_end_mark() const { return end_mark_; }

  private:
    // At least `length` bytes from where the window stands are in the piece,
    // or all the file has there.
    void ensure(std::size_t length);
    // A piece of `capacity` bytes to read into.
    std::shared_ptr<unsigned char[]> new_piece(std::size_t capacity);

    int fd_;
    off_t base_;                             // the file offset of piece_[0]
    std::shared_ptr<unsigned char[]> piece_; // null before the first read
    std::size_t capacity_ = 0;               // of piece_
    std::size_t at_ = 0;                     // where the window stands in piece_
    std::size_t held_ = 0;                   // bytes read into piece_
    bool shared_ = false;                    // bytes of piece_ were held: it is never written again
    bool ended_ = false;                     // a read at the end of piece_ found no more bytes
    bool end_mark_ = false;
    std::shared_ptr<SparePieces> spare_ = std::make_shared<SparePieces>();
};

} // namespace kiv

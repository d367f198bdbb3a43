// The literals and matches of one stretch of a parse, held compactly until
// they are cut into blocks: a literal as its byte, a match as its C symbol
// less 256 and the position's high and low byte (the block buffer's own
// layout without the flag bytes), and one bit per code telling a match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv {

class CodeRun {
  public:
    void push_literal(std::uint8_t byte) {
        grow_kinds();
        bytes_.push_back(byte);
        ++count_;
    }
    void push_match(std::uint16_t code, std::uint16_t position) {
        grow_kinds();
        kinds_[count_ >> 6] |= std::uint64_t{1} << (count_ & 63);
        bytes_.push_back(static_cast<std::uint8_t>(code - 256));
        bytes_.push_back(static_cast<std::uint8_t>(position >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(position));
        ++count_;
    }
    void push(std::uint16_t code, std::uint16_t position) {
        if (code < 256)
            push_literal(static_cast<std::uint8_t>(code));
        else
            push_match(code, position);
    }

    std::size_t count() const { return count_; }
    std::size_t byte_count() const { return bytes_.size(); }
    bool is_match(std::size_t i) const { return (kinds_[i >> 6] >> (i & 63)) & 1; }
    const std::uint8_t* bytes() const { return bytes_.data(); }
    // Matches among codes [first, first + n), n at most 64.
    unsigned matches_in(std::size_t first, unsigned n) const;
    std::size_t memory() const {
        return bytes_.capacity() + kinds_.capacity() * sizeof(std::uint64_t);
    }

  private:
    void grow_kinds() {
        if ((count_ & 63) == 0) kinds_.push_back(0);
    }

    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint64_t> kinds_;
    std::size_t count_ = 0;
};

inline unsigned CodeRun::matches_in(std::size_t first, unsigned n) const {
    if (n == 0) return 0;
    const std::size_t word = first >> 6;
    const unsigned shift = static_cast<unsigned>(first & 63);
    std::uint64_t bits = kinds_[word] >> shift;
    if (shift != 0 && word + 1 < kinds_.size()) bits |= kinds_[word + 1] << (64 - shift);
    if (n < 64) bits &= (std::uint64_t{1} << n) - 1;
    return static_cast<unsigned>(__builtin_popcountll(bits));
}

} // namespace kiv

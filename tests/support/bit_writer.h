// Builds bit streams by hand for the decoder tests, most significant bit
// first, as the format stores codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv_test {

class BitWriter {
  public:
    void put(int n, std::uint32_t value) {
        for (int i = n - 1; i >= 0; --i) put_bit((value >> i) & 1);
    }
    void put_bits(const char* bits) {
        for (; *bits != '\0'; ++bits) put_bit(*bits == '1');
    }
    std::size_t bit_count() const {
        return bytes_.size() * 8 + static_cast<std::size_t>(pending_bits_);
    }
    // The bytes so far; a partial last byte is padded with 0 bits.
    std::string bytes() const {
        std::string out = bytes_;
        if (pending_bits_ > 0) out.push_back(static_cast<char>(pending_ << (8 - pending_bits_)));
        return out;
    }

  private:
    void put_bit(bool bit) {
        pending_ = static_cast<std::uint8_t>((pending_ << 1) | (bit ? 1 : 0));
        if (++pending_bits_ == 8) {
            bytes_.push_back(static_cast<char>(pending_));
            pending_ = 0;
            pending_bits_ = 0;
        }
    }
    std::string bytes_;
    std::uint8_t pending_ = 0;
    int pending_bits_ = 0;
};

} // namespace kiv_test

// Static Huffman blocks of "-qz4-" to "-qz7-": reading.
//
// `decode_c_st1` and `decode_p_st1` run once per code, so their common case
// (a code that the lookup table resolves) is inline here; block heads and
// tree walks for long codes are out of line in huf_decode.cpp.
#pragma once

#include <cstdint>

#include "codec/bitio.h"
#include "codec/huffman.h"

namespace kiv {

// decode_c_st1() and decode_p_st1() are defined inline below.
void decode_start_st1();
void read_pt_len(std::int16_t nn, std::int16_t nbit, std::int16_t i_special);
void read_c_len();

namespace huf_decode_detail {
void read_block_head();
std::uint16_t decode_long_c(unsigned node);
unsigned decode_long_p(unsigned node, unsigned symbols);
} // namespace huf_decode_detail

inline std::uint16_t decode_c_st1() {
    if (blocksize == 0) [[unlikely]]
        huf_decode_detail::read_block_head();
    --blocksize; // a block size of 0 stands for 65536 codes
    const unsigned j = c_table[bitbuf >> (16 - C_TABLE_BITS)];
    if (j >= static_cast<unsigned>(NC)) [[unlikely]]
        return huf_decode_detail::decode_long_c(j);
    fillbuf(c_len[j]);
    return static_cast<std::uint16_t>(j);
}

inline std::uint16_t decode_p_st1() {
    // np is 14, 16 or 17 once decode_start_st1 has run.
    const unsigned symbols = static_cast<unsigned>(np);
    unsigned j = pt_table[bitbuf >> (16 - PT_TABLE_BITS)];
    if (j < symbols) [[likely]] {
        fillbuf(pt_len[j]);
    } else {
        j = huf_decode_detail::decode_long_p(j, symbols);
    }
    if (j == 0) return 0;
    // Symbol j: a distance in a range of 2^(j-1) values, told by j - 1 bits.
    return static_cast<std::uint16_t>((1u << (j - 1)) + getbits(static_cast<std::uint8_t>(j - 1)));
}

} // namespace kiv

// The dictionary loop of "-qz4-" to "-qz7-" written plainly over the
// per-code functions decode_c_st1 and decode_p_st1: the reference that the
// driver's dedicated loop must match byte for byte, on sound and damaged
// streams. Shared by the unit test and the fuzz target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/huf_decode.h"
#include "codec/huffman.h"

namespace kiv_test {

// A damaged block may leave table entries of earlier blocks (or of the
// encoder) in use, so both decoders start from the same, cleared tables.
inline void clear_static_huffman_tables() {
    kiv::c_len.fill(0);
    kiv::c_table.fill(0);
    kiv::pt_len.fill(0);
    kiv::pt_table.fill(0);
    kiv::left.fill(0);
    kiv::right.fill(0);
}

// Decodes `plain` bytes from the `packed_size` bytes of `in` with the given
// dictionary width; every byte produced, in order.
inline std::string decode_st1_by_codes(std::FILE* in, std::uint32_t packed_size,
                                       std::uint32_t plain, int dictionary_bits) {
    clear_static_huffman_tables();
    kiv::infile = in;
    kiv::compsize = packed_size;
    kiv::dicbit = static_cast<std::uint16_t>(dictionary_bits);
    const std::uint32_t mask = (1u << dictionary_bits) - 1;
    std::vector<unsigned char> ring(mask + 1, ' ');
    kiv::decode_start_st1();
    std::string out;
    std::uint32_t at = 0;
    while (out.size() < plain) {
        const unsigned c = kiv::decode_c_st1();
        if (c < 256) {
            ring[at] = static_cast<unsigned char>(c);
            at = (at + 1) & mask;
            out.push_back(static_cast<char>(c));
            continue;
        }
        const std::uint32_t from = at - kiv::decode_p_st1() - 1;
        for (std::uint32_t k = 0; k < c - 253; ++k) {
            ring[at] = ring[(from + k) & mask];
            out.push_back(static_cast<char>(ring[at]));
            at = (at + 1) & mask;
        }
    }
    return out;
}

} // namespace kiv_test

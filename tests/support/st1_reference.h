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
#include "codec/decode.h"
#include "codec/huffman.h"

namespace kiv_test {

// Decodes `plain` bytes from the `packed_size` bytes of `in` with the given
// dictionary width; every byte produced, in order.
inline std::string decode_st1_by_codes(std::FILE* in, std::uint32_t packed_size,
                                       std::uint32_t plain, int dictionary_bits) {
    // A damaged block may leave table entries of earlier blocks in use; a
    // fresh decoder starts from cleared tables, as the driver's does.
    kiv::FileSource source(in);
    kiv::Decoder d;
    d.infile = &source;
    d.compsize = packed_size;
    d.dicbit = static_cast<std::uint16_t>(dictionary_bits);
    const std::uint32_t mask = (1u << dictionary_bits) - 1;
    std::vector<unsigned char> ring(mask + 1, ' ');
    d.decode_start_st1();
    std::string out;
    std::uint32_t at = 0;
    while (out.size() < plain) {
        const unsigned c = d.decode_c_st1();
        if (c < 256) {
            ring[at] = static_cast<unsigned char>(c);
            at = (at + 1) & mask;
            out.push_back(static_cast<char>(c));
            continue;
        }
        const std::uint32_t from = at - d.decode_p_st1() - 1;
        for (std::uint32_t k = 0; k < c - 253; ++k) {
            ring[at] = ring[(from + k) & mask];
            out.push_back(static_cast<char>(ring[at]));
            at = (at + 1) & mask;
        }
    }
    return out;
}

} // namespace kiv_test

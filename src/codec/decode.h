// The decoding driver: stored copies and the dictionary loop shared by every
// compressing method.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "codec/codec.h"

namespace kiv {

// The coder functions of one readable method.
struct DecoderOps {
    std::uint16_t (*decode_symbol)();   // literal below 256, else a match
    std::uint16_t (*decode_position)(); // distance of the announced match, less 1
    void (*begin)();                    // start reading an entry's stream
};

// Row m - 1 belongs to method number m, 1 to 9; stored methods have no row.
extern const std::array<DecoderOps, 9> decode_define;
// The row of the entry being decoded.
extern DecoderOps decode_set;

// Decodes one entry from `in` (standing at its data) to `out` (nothing is
// written in test mode); returns the CRC-16 of the bytes produced.
std::uint16_t decode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                           std::int32_t coded_size, const char* name, int method);
// Decodes the entry described by `request` (method 1 to 9, dict_bits 11 to
// 16) through a dictionary of 2^dict_bits bytes; the CRC is left in `crc`.
void decode(CodecRequest* request);

} // namespace kiv

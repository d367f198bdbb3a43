// The decoding driver of an entry: the entry's transfer (CRC, text
// conversion), its decoder and its progress line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kiv {

struct DecodeResult {
    std::uint16_t crc = 0;
    std::uint32_t untaken = 0; // bytes of the entry's data left unread
    int dict_bits = 0;         // width of the dictionary used, 0 for stored data
};

// Decodes one entry from `in` (standing at its data) to `out` (nothing is
// written in test mode), drawing the progress line; returns the CRC-16 of
// the bytes produced. Ends the command when the dictionary cannot be had.
DecodeResult decode_entry(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                          std::int32_t coded_size, const char* name, int method);
std::uint16_t decode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                           std::int32_t coded_size, const char* name, int method);

} // namespace kiv

// The decoding driver: stored copies and the dictionary loop shared by every
// compressing method.
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/codec.h"

namespace kiv {

// Decodes one entry from `in` (standing at its data) to `out` (nothing is
// written in test mode); returns the CRC-16 of the bytes produced.
std::uint16_t decode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                           std::int32_t coded_size, const char* name, int method);
void decode(CodecRequest* request);

} // namespace kiv

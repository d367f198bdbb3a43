// The encoding driver and the LZSS encoder.
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/codec.h"

namespace kiv {

// Compresses `in` (size from its status, not 0) into `out`; stores the bytes
// read and written, writes "-qzN-" into method_id_out (5 bytes) and returns
// the CRC-16 of the data read.
std::uint16_t encode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t size,
                           std::int32_t* plain_size_out, std::int32_t* coded_size_out,
                           const char* name, char* method_id_out);
int encode_alloc(int method);
void encode(CodecRequest* request);

} // namespace kiv

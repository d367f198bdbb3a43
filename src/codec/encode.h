// The encoding driver and the LZSS encoder.
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/codec.h"

namespace kiv {

// The entropy coder behind the LZSS loop. `emit(code, position)`: a code
// below 256 is a literal (position 0), a code c of 256 or more a match of
// length c - 253 whose position is the distance minus 1.
struct EncoderOps {
    void (*emit)(std::uint16_t code, std::uint16_t position);
    void (*begin)();
    void (*end)();
};

// Row 0: method 1 (adaptive Huffman); row 1: methods 5, 6 and 7 (static
// Huffman blocks).
extern const EncoderOps encode_define[2];
// The row in use, copied by `encode_alloc`. Tests may replace it to watch
// the literals and matches of `encode`.
extern EncoderOps encode_set;

// Compresses `in` (size from its status, not 0) into `out`; stores the bytes
// read and written, writes "-qzN-" into method_id_out (5 bytes) and returns
// the CRC-16 of the data read.
std::uint16_t encode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t size,
                           std::int32_t* plain_size_out, std::int32_t* coded_size_out,
                           const char* name, char* method_id_out);
// Binds the encoder operations and the window parameters of `method` (1, 5,
// 6 or 7) and allocates the encoder's buffers once per process; exits with
// status 207 when they cannot be had. Returns `method`.
int encode_alloc(int method);
// Lets the next encode_lzhuf settle the method again from compress_method
// (and bind its window parameters anew), for a host that runs several
// commands in one process; the buffers stay allocated.
void forget_encoder_method();
void encode(CodecRequest* request);

} // namespace kiv

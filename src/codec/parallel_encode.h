// One input of the static-Huffman methods (5, 6, 7) encoded on several
// threads, byte for byte as Encoder::encode writes it on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "codec/byte_stream.h"
#include "codec/encoder.h"
#include "common/work_pool.h"

namespace kiv {

struct ParallelEncoding {
    // The pool the segments and blocks run on, shared with the command's
    // other work; when null, a pool of `threads` threads of the encoding's
    // own.
    WorkPool* pool = nullptr;
    unsigned threads = 2;
    // Input bytes per speculative parse: a multiple of the dictionary size
    // of at least four dictionaries; 0 for the default.
    std::size_t segment_size = 0;
    // Called in order with the input bytes the single encoder would have read
    // so far (its reads happen at fixed points of its parse); for progress.
    std::function<void(std::uint64_t)> progress;
};

// Inputs from this size on are worth splitting.
constexpr std::uint64_t parallel_encode_threshold = std::uint64_t{1} << 20;

// Whether an input of `size` bytes packed with `method` is cut into segments
// when there are threads for it: methods 5 to 7 from the threshold on.
constexpr bool splits_into_segments(int method, std::uint64_t size) {
    return method >= 5 && method <= 7 && size >= parallel_encode_threshold;
}

// The segment size used when none is asked for.
std::size_t default_segment_size(int method);

// The segment size for an input of `size` bytes packed with `method` on
// `workers` threads when none is asked for: the default, or smaller for an
// input too short to give every worker a segment of that size (down to
// four dictionaries, in whole dictionaries). The packed form is the same
// for every segment size.
std::size_t segment_size_for(int method, std::uint64_t size, unsigned workers);

struct ParallelEncodeResult {
    EncodeResult encoded;
    std::uint16_t crc = 0;   // of the input bytes read, as the single encoder reads them
    std::uint32_t added = 0; // bytes the source added (text conversion) up to then
};

// Encoder(method).encode(in, out, limit) for method 5, 6 or 7, on
// `how.threads` threads. `in` delivers the data as the encoder is to see
// them (text already converted); its bytes are only read, never counted or
// shown, so the CRC and the progress come from here: both follow what the
// single encoder reads, also when it stops at the cap. Throws
// std::bad_alloc when buffers cannot be had.
ParallelEncodeResult encode_parallel(int method, ByteSource& in, ByteSink& out, std::uint32_t limit,
                                     const ParallelEncoding& how);

} // namespace kiv

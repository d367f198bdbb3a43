// Encodes fuzzer-chosen data with one encoder and with the encoder on
// several threads, and traps on any difference: packed bytes, sizes, CRC,
// the cap's cut.
//
// Input: byte 0: method 5, 6 or 7 (low two bits; 3 means 5), bit 2 lifts
// the cap, bits 3 to 7 pick a cap below the input's size; byte 1: threads
// (2 to 17, low four bits), the segment size in dictionaries (4 to 7, bits
// 4 and 5); byte 2: the rest is repeated 1 to 64 times (low six bits), each
// copy with its index added to every 61st byte, so that short inputs still
// cross several segments. Then the data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/byte_stream.h"
#include "codec/encoder.h"
#include "codec/parallel_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static constexpr int methods[] = {5, 6, 7, 5};
    const int method = methods[data[0] & 3];
    const bool lift_cap = (data[0] & 4) != 0;
    const unsigned cap_cut = data[0] >> 3; // 0 to 31
    const unsigned threads = 2 + (data[1] & 15);
    const unsigned dictionaries = 4 + ((data[1] >> 4) & 3);
    const int copies = 1 + (data[2] & 63);
    const std::string piece(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string input;
    for (int k = 0; k < copies; ++k) {
        std::string copy = piece;
        for (std::size_t i = 0; i < copy.size(); i += 61) copy[i] = static_cast<char>(copy[i] + k);
        input += copy;
    }
    const auto length = static_cast<std::uint32_t>(input.size());
    const std::uint32_t cap = lift_cap ? 2 * length + 64 : length - length / 32 * cap_cut;
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());

    kiv::SpanSource plain_one({bytes, input.size()});
    kiv::CrcSource in_one(plain_one);
    kiv::VectorSink out_one;
    kiv::Encoder encoder(method);
    const kiv::EncodeResult one = encoder.encode(in_one, out_one, cap);

    kiv::SpanSource in_many({bytes, input.size()});
    kiv::VectorSink out_many;
    kiv::ParallelEncoding how;
    how.threads = threads;
    how.segment_size = std::size_t{dictionaries} << encoder.dicbit();
    std::uint64_t last_progress = 0;
    how.progress = [&](std::uint64_t read) {
        if (read < last_progress) std::abort();
        last_progress = read;
    };
    const kiv::ParallelEncodeResult many =
        kiv::encode_parallel(method, in_many, out_many, cap, how);

    if (out_one.bytes() != out_many.bytes()) std::abort();
    if (one.plain_size != many.encoded.plain_size || one.coded_size != many.encoded.coded_size ||
        one.unpackable != many.encoded.unpackable || in_one.crc() != many.crc ||
        last_progress != one.plain_size)
        std::abort();
    return 0;
}

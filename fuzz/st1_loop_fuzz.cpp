// Decodes fuzzer-chosen "-qz4-" to "-qz7-" streams twice: through the
// driver's dedicated loop, and through a plain loop over decode_c_st1 and
// decode_p_st1. Both must produce the same bytes, whatever the damage: the
// dedicated loop's rarely taken paths (tree walks that run out of bits,
// stale table entries, the stream's zero tail) are reached here.
//
// Input: method (byte 0, 4 + value modulo 4), original size (bytes 1-2,
// little-endian), then the packed bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/huf_decode.h"
#include "codec/huffman.h"
#include "format/crc.h"
#include "front/options.h"

namespace {

void clear_tables() {
    kiv::c_len.fill(0);
    kiv::c_table.fill(0);
    kiv::pt_len.fill(0);
    kiv::pt_table.fill(0);
    kiv::left.fill(0);
    kiv::right.fill(0);
}

std::vector<unsigned char> decode_by_codes(const std::uint8_t* packed, std::size_t size,
                                           std::uint32_t plain, int dictionary_bits) {
    clear_tables();
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(packed), size, "rb");
    kiv::infile = in;
    kiv::compsize = static_cast<std::uint32_t>(size);
    kiv::dicbit = static_cast<std::uint16_t>(dictionary_bits);
    const std::uint32_t mask = (1u << dictionary_bits) - 1;
    std::vector<unsigned char> ring(mask + 1, ' ');
    std::vector<unsigned char> out;
    kiv::decode_start_st1();
    std::uint32_t at = 0;
    while (out.size() < plain) {
        const unsigned c = kiv::decode_c_st1();
        if (c < 256) {
            ring[at] = static_cast<unsigned char>(c);
            at = (at + 1) & mask;
            out.push_back(static_cast<unsigned char>(c));
            continue;
        }
        const std::uint32_t from = at - kiv::decode_p_st1() - 1;
        for (std::uint32_t k = 0; k < c - 253; ++k) {
            ring[at] = ring[(from + k) & mask];
            out.push_back(ring[at]);
            at = (at + 1) & mask;
        }
    }
    std::fclose(in);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kiv::make_crctable();
    // Damaged tables are reported on standard error; keep them out of the
    // fuzzer's log.
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int method = 4 + data[0] % 4;
    const std::uint32_t plain = data[1] | data[2] << 8;
    const std::uint8_t* packed = data + 3;
    const std::size_t packed_size = size - 3;
    constexpr int dictionary_bits[] = {12, 13, 15, 16};

    kiv::init_variable();
    kiv::quiet = 1;
    const std::vector<unsigned char> expected =
        decode_by_codes(packed, packed_size, plain, dictionary_bits[method - 4]);

    clear_tables();
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(packed), packed_size, "rb");
    char* memory = nullptr;
    std::size_t memory_size = 0;
    std::FILE* out = open_memstream(&memory, &memory_size);
    kiv::decode_lzhuf(in, out, static_cast<std::int32_t>(plain),
                      static_cast<std::int32_t>(packed_size), "fuzz", method);
    std::fclose(out);
    std::fclose(in);
    if (memory_size != expected.size() ||
        (memory_size != 0 && std::memcmp(memory, expected.data(), memory_size) != 0))
        __builtin_trap();
    std::free(memory);
    return 0;
}

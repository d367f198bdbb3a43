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

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/huffman.h"
#include "commands/decode_driver.h"
#include "common/cleanup.h"
#include "common/crc.h"
#include "st1_reference.h"

namespace {

std::string decode_by_codes(const std::uint8_t* packed, std::size_t size, std::uint32_t plain,
                            int dictionary_bits) {
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(packed), size, "rb");
    std::string out =
        kiv_test::decode_st1_by_codes(in, static_cast<std::uint32_t>(size), plain, dictionary_bits);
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

    kiv::reset_cleanup_registry();
    const std::string expected =
        decode_by_codes(packed, packed_size, plain, dictionary_bits[method - 4]);

    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(packed), packed_size, "rb");
    char* memory = nullptr;
    std::size_t memory_size = 0;
    std::FILE* out = open_memstream(&memory, &memory_size);
    kiv::decode_lzhuf(in, out, static_cast<std::int32_t>(plain),
                      static_cast<std::int32_t>(packed_size), "fuzz", method,
                      kiv::DecodeOptions{.quiet = 1});
    std::fclose(out);
    std::fclose(in);
    if (memory_size != expected.size() ||
        (memory_size != 0 && std::memcmp(memory, expected.data(), memory_size) != 0))
        __builtin_trap();
    std::free(memory);
    return 0;
}

// Decodes fuzzer bytes as "-qz1-", "-qz2-" or "-qz3-" entry data through the
// decoding driver. The first byte picks the method, the next two the size to
// produce; the rest is the compressed data. Damaged data must come out as
// wrong bytes, never as a crash, a hang or an access outside the tables.
// Sizes up to 65535 reach well past the 8192 bytes at which the "-qz2-"
// position alphabet is complete.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/decode.h"
#include "commands/decode_driver.h"
#include "common/crc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static const bool ready = [] {
        kiv::make_crctable();
        return true;
    }();
    (void)ready;
    const int method = 1 + data[0] % 3;
    const std::int32_t plain_size = data[1] << 8 | data[2];
    // The bit stream never reads past the coded size, so the stream may end
    // right after the data.
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data + 3), size - 3, "rb");
    if (in == nullptr) return 0;
    kiv::decode_lzhuf(in, nullptr, plain_size, static_cast<std::int32_t>(size - 3), "fuzz", method,
                      kiv::DecodeOptions{.quiet = 1, .verify_mode = true});
    std::fclose(in);
    return 0;
}

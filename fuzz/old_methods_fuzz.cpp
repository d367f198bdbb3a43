// Decodes fuzzer bytes as "-qz1-", "-qz2-" or "-qz3-" entry data through the
// decoding driver. The first byte picks the method, the next two the size to
// produce; the rest is the compressed data. Damaged data must come out as
// wrong bytes, never as a crash, a hang or an access outside the tables.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/decode.h"
#include "format/crc.h"
#include "front/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static const bool ready = [] {
        kiv::make_crctable();
        kiv::quiet = 1;
        kiv::verify_mode = 1;
        return true;
    }();
    (void)ready;
    const int method = 1 + data[0] % 3;
    const std::int32_t plain_size = (data[1] << 8 | data[2]) * 4;
    std::FILE* in = std::tmpfile();
    if (in == nullptr) return 0;
    std::fwrite(data + 3, 1, size - 3, in);
    std::rewind(in);
    kiv::decode_lzhuf(in, nullptr, plain_size, static_cast<std::int32_t>(size - 3), "fuzz", method);
    std::fclose(in);
    return 0;
}

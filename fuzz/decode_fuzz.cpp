// Decodes one entry of any method number 0 to 10 from fuzzer-chosen sizes
// and bytes, to no stream or a memory stream, with or without text
// conversion. Whatever the bytes, decoding must stay inside its tables and
// buffers, end, and never read past the entry's compressed bytes.
//
// Input: method (byte 0, modulo 11), flags (byte 1: text, EUC, output to
// memory, test mode), original size (bytes 2-4, little-endian, modulo
// 2^17), packed size (bytes 5-6, little-endian; it may exceed what follows),
// then the packed bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codec/decode.h"
#include "commands/decode_driver.h"
#include "common/cleanup.h"
#include "common/crc.h"
#include "common/error.h"
#include "common/messages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kiv::make_crctable();
    // Damaged tables are reported on standard error at every block; keep
    // those reports out of the fuzzer's log. The fuzzer and the sanitizers
    // write their own reports to file descriptor 2 directly.
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const int method = data[0] % 11;
    const std::uint8_t flags = data[1];
    std::uint32_t plain = (data[2] | data[3] << 8 | data[4] << 16) % (1u << 17);
    const std::uint32_t packed = data[5] | data[6] << 8;
    const std::uint8_t* body = data + 7;
    const std::size_t body_size = size - 7;
    // A stored entry is copied by its original size; the archive must hold
    // that many bytes or the copy is (rightly) fatal.
    if (method == 0 || method == 10)
        plain = plain < body_size ? plain : static_cast<std::uint32_t>(body_size);

    kiv::reset_cleanup_registry();
    const kiv::DecodeOptions options{.quiet = 1,
                                     .text_mode = (flags & 1) != 0,
                                     .euc_mode = ((flags >> 1) & 1) != 0,
                                     .verify_mode = ((flags >> 3) & 1) != 0};

    // The packed bytes, then bytes that stand for the next entry's header.
    static std::uint8_t archive[1 << 17];
    const std::size_t body_used = body_size < sizeof archive - 8 ? body_size : sizeof archive - 8;
    for (std::size_t i = 0; i < body_used; ++i) archive[i] = body[i];
    for (std::size_t i = 0; i < 8; ++i) archive[body_used + i] = 0xA5;
    std::FILE* in = fmemopen(archive, body_used + 8, "rb");
    char* memory = nullptr;
    std::size_t memory_size = 0;
    std::FILE* out = (flags & 4) ? open_memstream(&memory, &memory_size) : nullptr;

    try {
        kiv::decode_lzhuf(in, out, static_cast<std::int32_t>(plain),
                          static_cast<std::int32_t>(packed), "fuzz", method, options);
        if (method != 0 && method != 10 && std::ftell(in) > static_cast<long>(packed))
            __builtin_trap();
    } catch (const kiv::FatalError&) {
        // No fatal path is reachable with these inputs.
        __builtin_trap();
    }
    std::fclose(in);
    if (out != nullptr) std::fclose(out);
    std::free(memory);
    return 0;
}

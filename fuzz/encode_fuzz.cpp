// Encodes fuzzer-chosen data with every compressing method and decodes the
// result: the encoder must stay inside its window and block buffer, and its
// output must decode to the input (or, when the output hits the size cap,
// stop exactly at the cap).
//
// Input: method (byte 0: 1, 5, 6 or 7 by its low two bits; bit 2 lifts the
// cap so incompressible data are coded whole), repeat count (byte 1: the
// rest is repeated 1 to 16 times, each copy with its index added to every
// 61st byte, so that short inputs still slide the window), then the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/encoder.h"
#include "commands/decode_driver.h"
#include "common/crc.h"

namespace {

std::FILE* file_with(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) std::abort();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

std::string contents(std::FILE* f) {
    std::string bytes;
    std::fflush(f);
    std::rewind(f);
    char block[8192];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kiv::make_crctable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr int methods[] = {1, 5, 6, 7};
    const int method = methods[data[0] & 3];
    const bool lift_cap = (data[0] & 4) != 0;
    const int copies = 1 + (data[1] & 15);
    const std::string piece(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string input;
    for (int k = 0; k < copies; ++k) {
        std::string copy = piece;
        for (std::size_t i = 0; i < copy.size(); i += 61) copy[i] = static_cast<char>(copy[i] + k);
        input += copy;
    }

    kiv::Encoder encoder(method);
    kiv::SpanSource plain({reinterpret_cast<const unsigned char*>(input.data()), input.size()});
    kiv::CrcSource in(plain);
    kiv::VectorSink out;
    const auto cap = static_cast<std::uint32_t>(lift_cap ? 2 * input.size() + 64 : input.size());
    const kiv::EncodeResult result = encoder.encode(in, out, cap);
    const std::string packed(out.bytes().begin(), out.bytes().end());

    if (packed.size() != result.coded_size || packed.size() > cap) std::abort();
    if (result.unpackable) {
        if (packed.size() != cap) std::abort();
        return 0;
    }
    if (result.plain_size != input.size()) std::abort();
    const std::uint16_t crc = in.crc();
    if (crc !=
        kiv::update_crc(0, reinterpret_cast<const unsigned char*>(input.data()), input.size()))
        std::abort();

    std::FILE* packed_in = file_with(packed);
    std::FILE* plain_out = std::tmpfile();
    kiv::decode_lzhuf(packed_in, plain_out, static_cast<std::int32_t>(input.size()),
                      static_cast<std::int32_t>(packed.size()), "fuzz", method,
                      kiv::DecodeOptions{.quiet = 1});
    const std::string decoded = contents(plain_out);
    std::fclose(packed_in);
    std::fclose(plain_out);
    if (decoded != input) std::abort();
    return 0;
}

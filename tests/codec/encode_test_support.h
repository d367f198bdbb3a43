// Helpers for the encoder's tests: run the LZSS loop or the whole encoder on
// bytes in memory, replay literal/match sequences, and decode the result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/encoder.h"
#include "commands/decode_driver.h"
#include "commands/encode_driver.h"
#include "common/crc.h"
#include "harness.h"

namespace kiv_test {

// One `emit` call of the LZSS loop.
struct Code {
    std::uint16_t code;
    std::uint16_t position;
    bool operator==(const Code&) const = default;
};

inline Code lit(unsigned char c) {
    return {c, 0};
}
// A match of `length` bytes starting `distance` bytes back.
inline Code match(int length, int distance) {
    return {static_cast<std::uint16_t>(length + 253), static_cast<std::uint16_t>(distance - 1)};
}

inline std::FILE* file_with(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

inline std::string contents(std::FILE* f) {
    std::string bytes;
    std::rewind(f);
    char block[8192];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
    return bytes;
}

inline std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The literals and matches `encoder` hands to its entropy coder.
inline std::vector<Code> lz_codes(kiv::Encoder& encoder, const std::string& input) {
    std::vector<Code> codes;
    kiv::SpanSource in(bytes_of(input));
    encoder.scan(in, [&](std::uint16_t code, std::uint16_t position) {
        codes.push_back({code, position});
    });
    return codes;
}

// The same from a fresh encoder of `method`.
inline std::vector<Code> lz_codes(int method, const std::string& input) {
    kiv::Encoder encoder(method);
    return lz_codes(encoder, input);
}

// Replays a literal/match sequence into the bytes it stands for.
inline std::string expand(const std::vector<Code>& codes) {
    std::string out;
    for (const Code& c : codes) {
        if (c.code < 256) {
            out += static_cast<char>(c.code);
            continue;
        }
        const std::size_t distance = c.position + 1u;
        if (distance > out.size()) return out + "<distance beyond the start>";
        for (int i = 0; i < c.code - 253; ++i) out += out[out.size() - distance];
    }
    return out;
}

struct Encoded {
    std::string packed;
    std::uint32_t plain_size = 0;
    std::uint32_t coded_size = 0;
    int unpackable = 0;
    std::uint16_t crc = 0;
};

// Runs an encoder of `method` with its real coder. `cap` bounds the
// compressed size (the input's size when 0).
inline Encoded encode_bytes(int method, const std::string& input, std::uint32_t cap = 0) {
    kiv::Encoder encoder(method);
    kiv::SpanSource plain(bytes_of(input));
    kiv::CrcSource in(plain);
    kiv::VectorSink out;
    const kiv::EncodeResult r =
        encoder.encode(in, out, cap != 0 ? cap : static_cast<std::uint32_t>(input.size()));
    return {std::string(out.bytes().begin(), out.bytes().end()), r.plain_size, r.coded_size,
            r.unpackable ? 1 : 0, in.crc()};
}

inline std::string decode_bytes(int method, const std::string& packed, std::size_t size) {
    std::FILE* in = file_with(packed);
    std::FILE* out = std::tmpfile();
    kiv::decode_lzhuf(in, out, static_cast<std::int32_t>(size),
                      static_cast<std::int32_t>(packed.size()), "x", method,
                      kiv::DecodeOptions{.quiet = 1});
    std::fflush(out);
    std::string bytes = contents(out);
    std::fclose(in);
    std::fclose(out);
    return bytes;
}

// Deterministic inputs (random_bytes: tests/support/harness.h).
// Word salad with line ends: text-like statistics and many repeats.
inline std::string words(std::size_t n, std::uint32_t seed) {
    static const char* const vocabulary[] = {
        "the",     "archive", "entry",  "header", "window", "match",   "literal", "block",
        "code",    "length",  "of",     "and",    "a",      "to",      "static",  "int",
        "return",  "struct",  "void",   "const",  "for",    "while",   "if",      "else",
        "include", "define",  "buffer", "size_t", "uint8",  "#pragma", "(",       ");"};
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        s += vocabulary[gen() % 32];
        s += gen() % 9 == 0 ? '\n' : ' ';
    }
    s.resize(n);
    return s;
}

// Long stretches copied from earlier at random distances, with a few
// random bytes between: many matches of every length and distance.
inline std::string copies(std::size_t n, std::uint32_t seed, std::uint32_t max_distance) {
    std::mt19937 gen(seed);
    std::string s = random_bytes(64, seed + 1);
    while (s.size() < n) {
        if (gen() % 4 == 0) {
            s += static_cast<char>(gen());
            continue;
        }
        const std::size_t distance = 1 + gen() % std::min<std::size_t>(max_distance, s.size());
        const std::size_t length = 3 + gen() % 300;
        for (std::size_t i = 0; i < length; ++i) s += s[s.size() - distance];
    }
    s.resize(n);
    return s;
}

} // namespace kiv_test

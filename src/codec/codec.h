// The codec request and the state the codec drivers set before a coder runs.
// One request is served at a time; a process either encodes or decodes.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kiv {

struct CodecRequest {
    std::FILE* input;
    std::FILE* output;
    std::uint32_t plain_size;
    std::uint32_t coded_size;
    std::int32_t dict_bits;
    std::int32_t method_number;
};

// The one request of the process; commands never build their own.
extern CodecRequest interface;

extern std::uint16_t dicbit;   // log2 of the dictionary size in use
extern std::uint32_t dicsiz;   // 1 << dicbit
extern std::uint16_t maxmatch; // longest match (encoder), alphabet bound (some decoders)
extern int n_max;              // literal/length alphabet of the adaptive and static-tree coders
extern unsigned char* text;    // encoder window / decoder dictionary
extern std::FILE* infile;
extern std::FILE* outfile;
extern std::uint32_t origsize;
extern std::uint32_t compsize;
extern int unpackable;
extern std::uint32_t count;
extern std::uint32_t loc;
// `crc` lives in format/crc.h.

// Match length of a literal/match code c >= 256 is c - (256 - minimum match).
constexpr int THRESHOLD = 3;
constexpr unsigned UCHAR_MAX_PLUS_1 = 256;

} // namespace kiv

#include "codec/codec.h"

namespace kiv {

// Set by the decoding driver per entry, or by the encoding driver once per
// process (dicbit, dicsiz, maxmatch) and per file (the rest).
CodecRequest interface {};
std::uint16_t dicbit = 0;
std::uint32_t dicsiz = 0;
std::uint16_t maxmatch = 0;
int n_max = 0;
unsigned char* text = nullptr;
std::FILE* infile = nullptr;
std::FILE* outfile = nullptr;
std::uint32_t origsize = 0;
std::uint32_t compsize = 0;
int unpackable = 0;
std::uint32_t count = 0;
std::uint32_t loc = 0;

} // namespace kiv

// The decoding driver of an entry: the entry's transfer (CRC, text
// conversion), its decoder and its progress line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/settings.h"

namespace kiv {

// What decoding an entry takes from the run: the progress line's style, the
// text conversion, and whether the data are only tested.
struct DecodeOptions {
    bool quiet = false; // no progress line
    int quiet_mode = 0; // 0: the name and its marks, 1: the name alone
    bool text_mode = false;
    bool euc_mode = false;
    bool verify_mode = false; // test: nothing is written
};

// The decoding options of a run with `settings`.
DecodeOptions decode_options(const Settings& settings);

// Bytes per mark of the progress line of an entry of `method`: 2048 for
// stored data, else the dictionary size.
int decode_progress_block(int method);

struct DecodeResult {
    std::uint16_t crc = 0;
    std::uint32_t untaken = 0; // bytes of the entry's data left unread
    int dict_bits = 0;         // width of the dictionary used, 0 for stored data
};

class ByteSource;
class DecodeObserver;
class Transfer;

// The one entry decoder, for a stream and for a positioned read alike: the
// entry's data from `in` (which delivers what follows the entry's start:
// a decoder takes at most `coded_size` bytes, the stored copy takes the
// `plain_size` bytes the header claims, even past the packed data, as a
// stream standing at the data would give them) through `transfer` into
// `out` (nowhere when null). `observer` hears of bad decoding tables.
DecodeResult decode_data(ByteSource& in, std::FILE* out, std::int32_t plain_size,
                         std::int32_t coded_size, int method, Transfer& transfer,
                         DecodeObserver& observer);

// Decodes one entry from `in` (standing at its data) to `out` (nothing is
// written in test mode), drawing the progress line; returns the CRC-16 of
// the bytes produced. Ends the command when the dictionary cannot be had.
DecodeResult decode_entry(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                          std::int32_t coded_size, const char* name, int method,
                          const DecodeOptions& options = {});
std::uint16_t decode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                           std::int32_t coded_size, const char* name, int method,
                           const DecodeOptions& options = {});

} // namespace kiv

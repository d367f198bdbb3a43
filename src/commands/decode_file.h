// The work a worker does for testing and extraction: one entry's data,
// read from the archive at an offset (pread, so workers share no file
// position), decoded and checked, written into an output file that the
// walk opened for it, or nowhere when testing. What the walk shows for the
// entry comes back as values, shown at the entry's turn.
#pragma once

#include <atomic>
#include <cstdint>

#include <sys/types.h>

#include "codec/crcio.h"

namespace kiv {

struct DecodedEntry {
    std::uint16_t crc = 0;
    std::int64_t transferred = 0; // bytes through the CRC (the progress marks)
    int bad_tables = 0;           // decoding tables found bad (one message each)
};

// Decodes `coded_size` bytes at `offset` of the archive `archive_fd` with
// `method` (0 and 10 stored) into `output_fd` (-1: test, nothing written);
// `progress` follows the bytes passed.
DecodedEntry decode_file(int archive_fd, off_t offset, std::int32_t coded_size,
                         std::int32_t plain_size, int method, int output_fd,
                         TextConversion conversion, std::atomic<std::int64_t>& progress);

} // namespace kiv

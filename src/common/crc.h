// CRC-16/ARC (reflected polynomial 0x8005, start 0, no final inversion), used
// for entry data and level-2 headers. The running value of an entry's data
// lives in its transfer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// The tables are built at compile time; there is nothing to make at start-up.
// Kept only for the callers in the codec and format tests and fuzz targets.
inline void make_crctable() {}
// The CRC of n bytes from 0.
std::uint16_t calc_header_crc(const unsigned char* p, std::size_t n);
// Update of a CRC value over n bytes: by carry-less multiplication where the
// processor has it and the buffer is long enough, else by the tables.
std::uint16_t update_crc(std::uint16_t value, const unsigned char* p, std::size_t n);
// The same update by the tables alone (the reference the faster way is
// checked against).
std::uint16_t update_crc_by_table(std::uint16_t value, const unsigned char* p, std::size_t n);
// Whether update_crc folds by carry-less multiplication on this processor.
bool crc_folds();

} // namespace kiv

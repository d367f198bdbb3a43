// CRC-16/ARC (reflected polynomial 0x8005, start 0, no final inversion), used
// for entry data and level-2 headers. The running value lives in `crc`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// Running CRC of the entry data in transfer; 0 at the start of every request.
extern std::uint16_t crc;

// The tables are built at compile time; there is nothing to make at start-up.
// Kept only for the callers in the codec and format tests and fuzz targets.
inline void make_crctable() {}
// Sets `crc` to 0, runs it over n bytes and returns it.
std::uint16_t calc_header_crc(const unsigned char* p, std::size_t n);
// Pure update of a CRC value over n bytes (several bytes per step); does not
// touch `crc`.
std::uint16_t update_crc(std::uint16_t value, const unsigned char* p, std::size_t n);

} // namespace kiv

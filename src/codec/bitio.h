// The bit stream: codes of 0 to 16 bits, most significant bit first. Reading
// never takes a byte beyond the entry's compressed data (`compsize`);
// writing stops storing bytes once `compsize` reaches `origsize`.
#pragma once

#include <cstdint>

namespace kiv {

extern std::uint16_t bitbuf;
extern std::uint8_t subbitbuf;
extern std::uint8_t bitcount;

void init_getbits();
void fillbuf(std::uint8_t n);
std::uint16_t getbits(std::uint8_t n);
void init_putbits();
void putcode(std::uint8_t n, std::uint16_t x);
void putbits(std::uint8_t n, std::uint16_t x);

} // namespace kiv

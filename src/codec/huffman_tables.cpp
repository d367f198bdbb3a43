#include "codec/huffman.h"

namespace kiv {

// Written by the start routines and block heads of the static coders; the
// position tables also serve "-qz1-" and "-qz3-".
int np = 0;
int pbit = 0;
std::uint16_t blocksize = 0;

std::array<std::uint8_t, NC> c_len{};
std::array<std::uint16_t, 1u << C_TABLE_BITS> c_table{};
std::array<std::uint8_t, NPT> pt_len{};
std::array<std::uint16_t, 256> pt_table{};
std::array<std::uint16_t, 2 * NC - 1> left{};
std::array<std::uint16_t, 2 * NC - 1> right{};

std::array<std::uint16_t, NPT> pt_code{};

} // namespace kiv

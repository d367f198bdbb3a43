// Tables shared by the static Huffman coders (blocks of methods 4 to 7) and
// by the "-qz1-" / "-qz3-" position codes. Codes are canonical and held
// left-aligned in 16 bits.
#pragma once

#include <array>
#include <cstdint>

namespace kiv {

constexpr int NC = 255 + 256 + 2 - 3; // 510 C symbols: literals and lengths 3..256
constexpr int NT = 19;                // T symbols: code lengths of C
constexpr int NPT = 128;              // room for the largest position alphabet
constexpr int CBIT = 9;               // c_count_bits
constexpr int TBIT = 5;               // t_count_bits
constexpr int C_TABLE_BITS = 12;
constexpr int PT_TABLE_BITS = 8;

// The position alphabet of the static Huffman blocks, chosen by the
// dictionary size: the symbol count and the width of the count of lengths
// sent for it.
struct PositionAlphabet {
    int np;
    int pbit;
};
constexpr PositionAlphabet position_alphabet(int dicbit) {
    if (dicbit <= 13) return {14, 4};
    return {dicbit == 16 ? 17 : 16, 5};
}

} // namespace kiv

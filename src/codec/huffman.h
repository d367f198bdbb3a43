// Tables shared by the static Huffman coders (blocks of methods 4 to 7) and
// by the "-qz1-" / "-qz3-" position codes. Codes are canonical and held
// left-aligned in 16 bits.
#pragma once

#include <array>
#include <cstdint>

#include "codec/bitio.h"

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

extern int np;   // P alphabet size
extern int pbit; // width of the P length count
extern std::uint16_t blocksize;

extern std::array<std::uint8_t, NC> c_len;
extern std::array<std::uint16_t, 1u << C_TABLE_BITS> c_table;
extern std::array<std::uint8_t, NPT> pt_len;
extern std::array<std::uint16_t, 256> pt_table;
extern std::array<std::uint16_t, 2 * NC - 1> left;
extern std::array<std::uint16_t, 2 * NC - 1> right;

extern std::array<std::uint16_t, NPT> pt_code; // filled by ready_made

void make_table(std::int16_t nchar, const std::uint8_t* bitlen, std::int16_t tablebits,
                std::uint16_t* table);

// Follows the tree below a lookup-table cell `j` (a node), one bit of
// `bitbuf` per level from the bit `mask`, until a symbol below `symbols` is
// reached; peeks only. Damaged block heads can leave cells or nodes that
// lead nowhere (stale nodes, a lone symbol outside the alphabet), so the walk
// gives up after `steps` levels, or at a value outside the node arrays, and
// yields symbol 0.
inline unsigned walk_tree(unsigned j, unsigned symbols, std::uint16_t mask, int steps) {
    while (j >= symbols) {
        if (steps-- == 0 || mask == 0 || j >= left.size()) return 0;
        j = (bitbuf & mask) ? right[j] : left[j];
        mask >>= 1;
    }
    return j;
}

} // namespace kiv

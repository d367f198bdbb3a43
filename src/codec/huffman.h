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

extern int np;   // P alphabet size
extern int pbit; // width of the P length count
extern std::uint16_t blocksize;

extern std::array<std::uint8_t, NC> c_len;
extern std::array<std::uint16_t, 1u << C_TABLE_BITS> c_table;
extern std::array<std::uint8_t, NPT> pt_len;
extern std::array<std::uint16_t, 256> pt_table;
extern std::array<std::uint16_t, 2 * NC - 1> left;
extern std::array<std::uint16_t, 2 * NC - 1> right;

// Encoder side.
extern std::array<std::uint16_t, NC> c_code;
extern std::array<std::uint16_t, NPT> pt_code;
extern std::array<std::uint16_t, 2 * NC - 1> c_freq;
extern std::array<std::uint16_t, 2 * NPT - 1> p_freq;
extern std::array<std::uint16_t, 2 * NT - 1> t_freq;

void make_table(std::int16_t nchar, const std::uint8_t* bitlen, std::int16_t tablebits,
                std::uint16_t* table);

// Follows the tree below a lookup-table cell `j` (a node), one bit of
// `peek` per level from the bit `mask`, until a symbol below `symbols` is
// reached. Damaged block heads can leave cells or nodes that lead nowhere
// (stale nodes, a lone symbol outside the alphabet), so the walk gives up
// after `steps` levels, or at a value outside the node arrays, and then
// returns `symbols`.
inline unsigned find_in_tree(unsigned j, unsigned symbols, std::uint16_t peek, std::uint16_t mask,
                             int steps) {
    while (j >= symbols) {
        if (steps-- == 0 || mask == 0 || j >= left.size()) return symbols;
        j = (peek & mask) ? right[j] : left[j];
        mask >>= 1;
    }
    return j;
}

// find_in_tree over `bitbuf` (peeking only); a walk that gives up yields
// symbol 0.
inline unsigned walk_tree(unsigned j, unsigned symbols, std::uint16_t mask, int steps) {
    const unsigned found = find_in_tree(j, symbols, bitbuf, mask, steps);
    return found < symbols ? found : 0;
}

// A block code longer than its lookup table's `table_bits`, below the root
// `node`; `peek` holds the 16 bits after the table's index. `extra_bits` is
// what the code takes beyond the index. A walk that finds no symbol decodes
// as symbol 0 and takes nothing more: the per-code functions and the
// driver's dedicated loop both decode through here, so they read a damaged
// stream alike.
struct LongCode {
    unsigned symbol;
    unsigned extra_bits;
};
template <std::size_t N>
inline LongCode decode_long_code(unsigned node, unsigned symbols,
                                 const std::array<std::uint8_t, N>& lengths, unsigned table_bits,
                                 std::uint16_t peek) {
    const unsigned j = find_in_tree(node, symbols, peek, 0x8000, 16);
    if (j >= symbols || j >= N) return {0, 0};
    return {j, lengths[j] > table_bits ? lengths[j] - table_bits : 0u};
}

} // namespace kiv

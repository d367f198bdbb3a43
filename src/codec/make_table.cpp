// Decoding tables for canonical Huffman codes.
//
// A code of L bits, left-aligned in 16, is found by its first `tablebits`
// bits: codes no longer than that fill a run of 2^(tablebits - L) table
// entries with their symbol; longer codes share a root entry and continue
// as a binary tree, one node per further bit, with the children in `left`
// (bit 0) and `right` (bit 1). Values below the symbol count are symbols,
// values at or above it are nodes, numbered upwards from the symbol count.
//
// Damaged length tables must not take the builder outside its arrays: runs
// are clipped at the table's end, lengths above 16 are ignored (no code can
// have them), and no node is made beyond the node arrays. Every value the
// builder stores is therefore a symbol or a node index inside `left` and
// `right`. Decoders bound their tree walks by the code's remaining bits,
// since a damaged table may leave entries from an earlier block in place.
#include <array>

#include "codec/decode.h"

namespace kiv {

bool make_table(std::int16_t nchar, const std::uint8_t* bitlen, std::int16_t tablebits,
                std::uint16_t* table, std::array<std::uint16_t, 2 * NC - 1>& left,
                std::array<std::uint16_t, 2 * NC - 1>& right) {
    constexpr int max_length = 16;
    const int shift = max_length - tablebits;
    const unsigned table_size = 1u << tablebits;

    std::array<std::uint16_t, max_length + 1> counts{};
    std::array<std::uint16_t, max_length + 2> start{};
    std::array<std::uint16_t, max_length + 1> weight{};
    for (int i = 0; i < nchar; ++i)
        if (bitlen[i] >= 1 && bitlen[i] <= max_length) ++counts[bitlen[i]];

    // A complete prefix code sums to exactly 2^16, which wraps to 0.
    start[1] = 0;
    for (int len = 1; len <= max_length; ++len) {
        weight[len] = static_cast<std::uint16_t>(1u << (max_length - len));
        start[len + 1] = static_cast<std::uint16_t>(start[len] + counts[len] * weight[len]);
    }
    const bool complete = start[max_length + 1] == 0;

    for (int len = 1; len <= tablebits; ++len) {
        start[len] = static_cast<std::uint16_t>(start[len] >> shift);
        weight[len] = static_cast<std::uint16_t>(weight[len] >> shift);
    }

    // Entries from the end of the short codes on are roots of longer codes;
    // 0 marks one that has no node yet. When the short codes fill the table,
    // start[tablebits + 1] has wrapped to 0 and nothing is cleared.
    const unsigned first_root = static_cast<unsigned>(start[tablebits + 1] >> shift);
    if (first_root != 0)
        for (unsigned k = first_root; k < table_size; ++k) table[k] = 0;

    const unsigned node_limit = static_cast<unsigned>(left.size());
    unsigned avail = static_cast<unsigned>(nchar);
    for (int symbol = 0; symbol < nchar; ++symbol) {
        const int len = bitlen[symbol];
        if (len == 0 || len > max_length) continue;
        const std::uint16_t code = start[len];
        const std::uint16_t end = static_cast<std::uint16_t>(code + weight[len]);
        if (len <= tablebits) {
            const unsigned stop = end < table_size && end > code ? end : table_size;
            for (unsigned k = code; k < stop; ++k) table[k] = static_cast<std::uint16_t>(symbol);
        } else {
            std::uint16_t* cell = &table[code >> shift];
            bool placed = true;
            for (unsigned mask = 1u << (shift - 1), steps = len - tablebits; steps > 0;
                 --steps, mask >>= 1) {
                if (*cell == 0 || *cell >= node_limit) {
                    if (avail >= node_limit) {
                        placed = false;
                        break;
                    }
                    left[avail] = 0;
                    right[avail] = 0;
                    *cell = static_cast<std::uint16_t>(avail++);
                }
                cell = (code & mask) ? &right[*cell] : &left[*cell];
            }
            if (placed) *cell = static_cast<std::uint16_t>(symbol);
        }
        start[len] = end;
    }
    return complete;
}

void Decoder::make_table(std::int16_t nchar, const std::uint8_t* bitlen, std::int16_t tablebits,
                         std::uint16_t* table) {
    if (!kiv::make_table(nchar, bitlen, tablebits, table, left, right) && observer != nullptr)
        observer->bad_table();
}

} // namespace kiv

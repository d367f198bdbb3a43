// Static Huffman blocks of "-qz4-" to "-qz7-": block heads and codes.
//
// A block head is read lazily by the first symbol of each block: 16 bits of
// block size, the T lengths (the code of the C lengths), the C lengths and
// the P lengths, each turned into a lookup table by make_table. A C code of
// up to 12 bits and a T or P code of up to 8 bits is then one table lookup
// and one `fillbuf`; only longer codes walk the tree.
//
// Damaged heads never take the decoder outside its tables: stored lengths
// are kept to 16, counts and zero runs past an alphabet are read but not
// stored, a lone symbol outside its alphabet becomes symbol 0, and a tree
// walk that runs out of code bits without reaching a symbol yields symbol 0
// and takes no bits past the table's index (decode_long_code).
#include "codec/decode.h"

#include <algorithm>

#include "codec/codec.h"
#include "codec/huffman.h"

namespace kiv {

namespace {

constexpr int max_code_length = 16;

} // namespace

void Decoder::decode_start_st1() {
    const PositionAlphabet positions = position_alphabet(dicbit);
    np = positions.np;
    pbit = positions.pbit;
    init_getbits();
    blocksize = 0;
}

void Decoder::read_pt_len(std::int16_t nn, std::int16_t nbit, std::int16_t i_special) {
    const int symbols = std::clamp<int>(nn, 0, NPT);
    const int n = getbits(static_cast<std::uint8_t>(nbit));
    if (n == 0) {
        int lone = getbits(static_cast<std::uint8_t>(nbit));
        if (lone >= symbols) lone = 0;
        std::fill_n(pt_len.begin(), symbols, 0);
        pt_table.fill(static_cast<std::uint16_t>(lone));
        return;
    }
    int i = 0;
    while (i < n) {
        // Three bits of length; 7 continues in unary: one 1 bit per unit
        // above 7, closed by a 0 bit.
        int c = bitbuf >> 13;
        if (c == 7) {
            for (unsigned mask = 1u << 12; (bitbuf & mask) != 0; mask >>= 1) ++c;
        }
        fillbuf(static_cast<std::uint8_t>(c < 7 ? 3 : c - 3));
        if (i < NPT) pt_len[i] = static_cast<std::uint8_t>(std::min(c, max_code_length));
        ++i;
        if (i == i_special) {
            // How many of the next lengths are 0.
            for (int zeros = getbits(2); zeros > 0; --zeros, ++i)
                if (i < NPT) pt_len[i] = 0;
        }
    }
    for (; i < symbols; ++i) pt_len[i] = 0;
    make_table(static_cast<std::int16_t>(symbols), pt_len.data(), PT_TABLE_BITS, pt_table.data());
}

void Decoder::read_c_len() {
    const int n = getbits(CBIT);
    if (n == 0) {
        int lone = getbits(CBIT);
        if (lone >= NC) lone = 0;
        c_len.fill(0);
        c_table.fill(static_cast<std::uint16_t>(lone));
        return;
    }
    int i = 0;
    while (i < n) {
        // T code: 8 bits through the table, then the tree from the ninth bit,
        // peeking only; the code's length is consumed afterwards.
        const unsigned c = walk_tree(pt_table[bitbuf >> 8], NT, 1u << 7, 8);
        fillbuf(pt_len[c]);
        if (c <= 2) {
            int zeros = c == 0 ? 1 : c == 1 ? getbits(4) + 3 : getbits(CBIT) + 20;
            for (; zeros > 0; --zeros, ++i)
                if (i < NC) c_len[i] = 0;
        } else {
            if (i < NC) c_len[i] = static_cast<std::uint8_t>(c - 2);
            ++i;
        }
    }
    for (; i < NC; ++i) c_len[i] = 0;
    make_table(NC, c_len.data(), C_TABLE_BITS, c_table.data());
}

void Decoder::read_block_head() {
    blocksize = getbits(16);
    read_pt_len(NT, TBIT, 3);
    read_c_len();
    read_pt_len(static_cast<std::int16_t>(np), static_cast<std::int16_t>(pbit), -1);
}

// A C code longer than the table's 12 bits: its root entry `node`, then one
// tree step per further bit.
std::uint16_t Decoder::decode_long_c(unsigned node) {
    fillbuf(C_TABLE_BITS);
    const LongCode code = decode_long_code(node, NC, c_len, C_TABLE_BITS, bitbuf);
    fillbuf(static_cast<std::uint8_t>(code.extra_bits));
    return static_cast<std::uint16_t>(code.symbol);
}

// A P code longer than the table's 8 bits, found the same way.
unsigned Decoder::decode_long_p(unsigned node, unsigned symbols) {
    fillbuf(PT_TABLE_BITS);
    const LongCode code = decode_long_code(node, symbols, pt_len, PT_TABLE_BITS, bitbuf);
    fillbuf(static_cast<std::uint8_t>(code.extra_bits));
    return code.symbol;
}

} // namespace kiv

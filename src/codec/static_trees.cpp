// "-qz3-" decoding and the built-in position codes.
//
// Positions travel in two parts: a Huffman-coded upper part (the position
// value shifted right by 6) and the low 6 bits as they are. "-qz1-" always
// codes the upper part with the built-in code of row 0; "-qz3-" blocks send
// their own position lengths or fall back to row 1. Lookups follow the static
// Huffman blocks: 12 index bits for characters and lengths, 8 for positions,
// and a tree walk below the table only for longer codes.
#include "codec/static_trees.h"

#include <algorithm>

#include "codec/codec.h"
#include "codec/decode.h"

namespace kiv {

namespace {

// "-qz3-" character/length alphabet: 256 literals, lengths 3 to 31, and the
// escape 285, which 8 more bits extend to the values 285 to 540.
constexpr int NC_ST0 = 286;
constexpr unsigned ESCAPE_ST0 = 285;

// Canonical codes in symbol order: the code of symbol i is the sum of
// 2^(16 - length) over the symbols below i, left-aligned in 16 bits.
constexpr FixedCode build_fixed(int row) {
    FixedCode table;
    int length = fixed[row][0];
    std::uint32_t weight = 1u << (16 - length);
    std::uint16_t code = 0;
    std::size_t cursor = 1;
    for (int i = 0; i < NPT; ++i) {
        while (cursor < fixed[row].size() && fixed[row][cursor] == i) {
            ++length;
            weight >>= 1;
            ++cursor;
        }
        table.len[i] = static_cast<std::uint8_t>(length);
        table.code[i] = code;
        code = static_cast<std::uint16_t>(code + weight);
    }
    return table;
}

constexpr std::array<FixedCode, 2> fixed_codes{build_fixed(0), build_fixed(1)};

constexpr bool is_complete(const FixedCode& table, int symbols) {
    std::uint32_t sum = 0;
    for (int i = 0; i < symbols; ++i) sum += 1u << (16 - table.len[i]);
    return sum == 1u << 16;
}
static_assert(is_complete(fixed_codes[0], 64) && fixed_codes[0].len[63] == 8);
static_assert(is_complete(fixed_codes[1], 128) && fixed_codes[1].len[127] == 9);

} // namespace

void Decoder::ready_made(int row, int symbols) {
    const FixedCode& table = fixed_codes[row];
    symbols = std::clamp(symbols, 0, NPT);
    std::copy_n(table.len.begin(), symbols, pt_len.begin());
    std::copy_n(table.code.begin(), symbols, pt_code.begin());
}

const FixedCode& fixed_position_code(int row) {
    return fixed_codes[row];
}

std::uint16_t Decoder::decode_p_st0() {
    const unsigned symbols = static_cast<unsigned>(st0_np);
    unsigned j = pt_table[bitbuf >> 8];
    if (j < symbols) {
        fillbuf(pt_len[j]);
    } else {
        fillbuf(PT_TABLE_BITS);
        j = walk_tree(j, symbols, 0x8000, 16 - PT_TABLE_BITS);
        consume_rest(pt_len[j], PT_TABLE_BITS);
    }
    return static_cast<std::uint16_t>((j << 6) + getbits(6));
}

void Decoder::decode_start_st0() {
    n_max = NC_ST0;
    maxmatch = 256;
    init_getbits();
    st0_np = NPT;
    st0_blocksize = 0;
}

void Decoder::read_tree_c() {
    for (int i = 0; i < NC_ST0; ++i) {
        c_len[i] = getbits(1) ? static_cast<std::uint8_t>(getbits(4) + 1) : 0;
        // Three lengths of 1 are no prefix code: they announce a block whose
        // codes are all one symbol and take no bits.
        if (i == 2 && c_len[0] == 1 && c_len[1] == 1 && c_len[2] == 1) {
            const std::uint16_t s = getbits(9);
            std::fill_n(c_len.begin(), NC_ST0, 0);
            c_table.fill(s);
            return;
        }
    }
    make_table(NC_ST0, c_len.data(), C_TABLE_BITS, c_table.data());
}

void Decoder::read_tree_p() {
    for (int i = 0; i < NPT; ++i) {
        pt_len[i] = static_cast<std::uint8_t>(getbits(4));
        if (i == 2 && pt_len[0] == 1 && pt_len[1] == 1 && pt_len[2] == 1) {
            const std::uint16_t s = getbits(9);
            pt_len.fill(0);
            pt_table.fill(s);
            return;
        }
    }
}

std::uint16_t Decoder::decode_c_st0() {
    if (st0_blocksize == 0) {
        st0_blocksize = getbits(16);
        read_tree_c();
        if (getbits(1)) {
            read_tree_p();
        } else {
            ready_made(1, st0_np);
        }
        // After a single-symbol position head all lengths are 0, and this
        // leaves the filled pt_table as it is.
        make_table(NPT, pt_len.data(), PT_TABLE_BITS, pt_table.data());
    }
    --st0_blocksize;
    unsigned j = c_table[bitbuf >> 4];
    if (j < NC_ST0) {
        fillbuf(c_len[j]);
    } else {
        fillbuf(C_TABLE_BITS);
        j = walk_tree(j, NC_ST0, 0x8000, 16 - C_TABLE_BITS);
        consume_rest(c_len[j], C_TABLE_BITS);
    }
    if (j == ESCAPE_ST0) return static_cast<std::uint16_t>(ESCAPE_ST0 + getbits(8));
    return static_cast<std::uint16_t>(j);
}

} // namespace kiv

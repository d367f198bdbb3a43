// The decoder of one entry: the bit reader, the dictionary and the state of
// every method family (static Huffman tables, adaptive trees, the "-qz3-"
// trees, plain LZSS), with the dictionary loop that drives them. A decoder
// shares nothing with another, so two may run at the same time on
// different threads. Its state is public: tests drive the coders one code
// at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/byte_stream.h"
#include "codec/dynamic_huffman.h"
#include "codec/huffman.h"

namespace kiv {

// The 8 bytes at p as one big-endian word (the first byte on top).
inline std::uint64_t load_big_endian_64(const unsigned char* p) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | p[i];
    return word;
}

// Copies a match of `length` bytes from ring index `from` to `at`, where
// neither run reaches the ring's end, with the result of copying one byte
// after the other in increasing order: a source just behind the bytes being
// written repeats them. A source ahead of them, or at least 8 bytes behind,
// can go in 8-byte steps: each step reads its 8 bytes before writing any,
// and none of them was written by an earlier step. The copy never writes
// past `at + length`: the bytes there are the oldest of the dictionary and
// later matches may still refer to them.
inline void copy_match(unsigned char* ring, std::uint32_t at, std::uint32_t from,
                       std::uint32_t length) {
    unsigned char* dst = ring + at;
    const unsigned char* src = ring + from;
    std::uint32_t k = 0;
    if (from > at || at - from >= 8) {
        for (; k + 8 <= length; k += 8) {
            std::uint64_t word;
            std::memcpy(&word, src + k, 8);
            std::memcpy(dst + k, &word, 8);
        }
    } else if (at - from == 1) {
        // A run of one byte, written without a library call so that the
        // decoding loops keep their state in registers.
        const std::uint64_t word = 0x0101010101010101u * *src;
        for (; k + 8 <= length; k += 8) std::memcpy(dst + k, &word, 8);
    }
    for (; k < length; ++k) dst[k] = src[k];
}

// The bit reader: codes of 0 to 16 bits, most significant bit first.
// Reading never takes a byte beyond the entry's compressed data
// (`compsize`).
//
// Reading is the innermost step of every decoder, so `fillbuf` and
// `getbits` are inline: the stream's next bits wait in a 64-bit look-ahead
// that is refilled from a block buffer, itself refilled with one read of at
// most the entry's remaining bytes. `bitbuf` always holds the next 16 bits,
// as the decoders expect when they peek at it. While reading, `compsize`
// counts the entry's bytes not yet taken from `infile` (read ahead into the
// buffer or not), so a caller reading an archive from a pipe knows what is
// left of the entry. A short read (end of file or error inside the entry)
// leaves its missing bytes as 0xFF, the value a failed single-byte read
// would have put into the stream.
class BitReader {
  public:
    static constexpr std::size_t input_block = 16384;

    ByteSource* infile = nullptr;
    std::uint32_t compsize = 0;
    std::uint16_t bitbuf = 0;
    // Next stream bits, left-aligned; the top `lookahead_bits` of them are
    // valid (the rest are 0 or copies of the following input bits). At least
    // 16 are valid between calls; past the entry's end the stream is 0 bits
    // and `lookahead_bits` is kept at 64.
    std::uint64_t lookahead = 0;
    int lookahead_bits = 0;
    // Entry bytes taken from `infile` and not yet shifted into the
    // look-ahead: input_buffer[input_pos .. input_end). A decoder that keeps
    // the look-ahead in locals may take bytes from here itself, under the
    // rules of `refill`, and must store its state back before calling
    // anything else that reads.
    // Not cleared: only bytes delivered (or padded) are read.
    std::array<unsigned char, input_block> input_buffer;
    std::size_t input_pos = 0;
    std::size_t input_end = 0;
    // Bytes of input_buffer from input_valid on were not delivered.
    std::size_t input_valid = 0;

    void init_getbits();
    void fillbuf(std::uint8_t n) {
        if (n > 16) [[unlikely]] {
            fillbuf_long(n);
            return;
        }
        lookahead <<= n;
        lookahead_bits -= n;
        if (lookahead_bits < 16) refill();
        bitbuf = static_cast<std::uint16_t>(lookahead >> 48);
    }
    std::uint16_t getbits(std::uint8_t n) {
        const std::uint16_t x = n == 0 ? 0 : static_cast<std::uint16_t>(bitbuf >> (16 - n));
        fillbuf(n);
        return x;
    }
    // Tops the look-ahead up to at least 57 valid bits, or marks the stream
    // as ended (64 valid bits, all further bits 0).
    void refill();
    void fillbuf_long(unsigned n);

    // Whole-byte reading of the same bounded input, for "-lz5-", whose
    // stream is bytes rather than bits. `init_getbytes` starts an entry
    // without touching the bit state; `getbyte` gives the next byte, or -1
    // when the entry's bytes are used up or the archive could not deliver
    // them.
    void init_getbytes();
    int getbyte();

  private:
    void reset_input();
    bool refill_input();
};

// Lookup tables and code lengths of the static Huffman coders (blocks of
// methods 4 to 7, "-qz3-", and the position codes of "-qz1-").
struct StaticTables {
    int np = 0;   // P alphabet size
    int pbit = 0; // width of the P length count
    std::uint16_t blocksize = 0;
    std::array<std::uint8_t, NC> c_len{};
    std::array<std::uint16_t, 1u << C_TABLE_BITS> c_table{};
    std::array<std::uint8_t, NPT> pt_len{};
    std::array<std::uint16_t, 256> pt_table{};
    std::array<std::uint16_t, NPT> pt_code{}; // filled by ready_made
    std::array<std::uint16_t, 2 * NC - 1> left{};
    std::array<std::uint16_t, 2 * NC - 1> right{};
};

// Builds a lookup table for canonical codes of `nchar` symbols with the
// given lengths; codes longer than `tablebits` continue as trees in `left`
// and `right`. Returns false when the lengths are no complete prefix code
// (the table is built all the same).
bool make_table(std::int16_t nchar, const std::uint8_t* bitlen, std::int16_t tablebits,
                std::uint16_t* table, std::array<std::uint16_t, 2 * NC - 1>& left,
                std::array<std::uint16_t, 2 * NC - 1>& right);

class Decoder;

// What the decoder reports besides its output.
class DecodeObserver {
  public:
    virtual ~DecodeObserver() = default;
    // A block head whose code lengths are no prefix code.
    virtual void bad_table() {}
};

// Counts the bad tables of one entry, for callers that report them after it.
class CountingTables final : public DecodeObserver {
  public:
    void bad_table() override { ++count; }
    int count = 0;
};

class Decoder : public BitReader, public StaticTables {
  public:
    using SymbolFn = std::uint16_t (Decoder::*)();
    // The coder functions of one readable method.
    struct Ops {
        SymbolFn decode_symbol;   // literal below 256, else a match
        SymbolFn decode_position; // distance of the announced match, less 1
        void (Decoder::*begin)(); // start reading an entry's stream
        bool own_loop;            // the static Huffman loop with its coders written in
        bool static_tables;       // reads StaticTables (lookup tables, lengths, nodes)
        bool adaptive_trees;      // reads `trees`
    };
    // Nothing is cleared but the tables every decoder starts with; the input
    // buffer and the windows are made ready by each entry as far as it uses
    // them.
    Decoder() {}
    // Decodes `coded_size` bytes of `in` (method 1 to 9, a dictionary of
    // 2^dict_bits bytes, 11 to 16) into `plain_size` bytes for `out`.
    // Throws std::bad_alloc when the dictionary cannot be had. One decoder
    // may decode entry after entry: each starts with the tables of its
    // method cleared, as a new decoder has them, so that a damaged entry
    // never decodes through an earlier entry's tables; what the method does
    // not read is left as it is.
    void decode(int method, int dict_bits, ByteSource& in, std::uint32_t coded_size, ByteSink& out,
                std::uint32_t plain_size);

    DecodeObserver* observer = nullptr;
    ByteSink* outfile = nullptr;
    std::uint32_t origsize = 0; // bytes the entry decodes to
    std::uint16_t dicbit = 0;
    std::uint32_t dicsiz = 0;
    std::uint16_t maxmatch = 0;    // alphabet bound of some decoders
    int n_max = 0;                 // literal/length alphabet of the adaptive and static-tree coders
    unsigned char* text = nullptr; // the dictionary
    std::uint32_t count = 0;       // bytes produced before the current code
    std::uint32_t loc = 0;         // ring index of the current code

    // Adaptive Huffman ("-qz1-", "-qz2-").
    AdaptiveTrees trees;
    // "-qz3-": the position alphabet and the codes of the current block still
    // to be decoded (its head is read when this is 0).
    int st0_np = 0;
    std::uint16_t st0_blocksize = 0;
    // Plain LZSS ("-lzs-", "-lz5-"): the position field of the current
    // match; for "-lz5-" the current flag byte (shifted right after each
    // item) and the number of items it still governs.
    int lzs_matchpos = 0;
    int lzs_flag = 0;
    int lzs_flagcnt = 0;

    // Static Huffman blocks of "-qz4-" to "-qz7-".
    void decode_start_st1();
    void read_pt_len(std::int16_t nn, std::int16_t nbit, std::int16_t i_special);
    void read_c_len();
    void read_block_head();
    std::uint16_t decode_long_c(unsigned node);
    unsigned decode_long_p(unsigned node, unsigned symbols);
    std::uint16_t decode_c_st1() {
        if (blocksize == 0) [[unlikely]]
            read_block_head();
        --blocksize; // a block size of 0 stands for 65536 codes
        const unsigned j = c_table[bitbuf >> (16 - C_TABLE_BITS)];
        if (j >= static_cast<unsigned>(NC)) [[unlikely]]
            return decode_long_c(j);
        fillbuf(c_len[j]);
        return static_cast<std::uint16_t>(j);
    }
    std::uint16_t decode_p_st1() {
        // np is 14, 16 or 17 once decode_start_st1 has run.
        const unsigned symbols = static_cast<unsigned>(np);
        unsigned j = pt_table[bitbuf >> (16 - PT_TABLE_BITS)];
        if (j < symbols) [[likely]] {
            fillbuf(pt_len[j]);
        } else {
            j = decode_long_p(j, symbols);
        }
        if (j == 0) return 0;
        // Symbol j: a distance in a range of 2^(j-1) values, told by j - 1
        // bits.
        return static_cast<std::uint16_t>((1u << (j - 1)) +
                                          getbits(static_cast<std::uint8_t>(j - 1)));
    }
    // Follows the tree below a lookup-table cell `j` (a node), one bit of
    // `peek` per level from the bit `mask`, until a symbol below `symbols` is
    // reached. Damaged block heads can leave cells or nodes that lead nowhere
    // (stale nodes, a lone symbol outside the alphabet), so the walk gives up
    // after `steps` levels, or at a value outside the node arrays, and then
    // returns `symbols`.
    unsigned find_in_tree(unsigned j, unsigned symbols, std::uint16_t peek, std::uint16_t mask,
                          int steps) const {
        while (j >= symbols) {
            if (steps-- == 0 || mask == 0 || j >= left.size()) return symbols;
            j = (peek & mask) ? right[j] : left[j];
            mask >>= 1;
        }
        return j;
    }
    // find_in_tree over `bitbuf` (peeking only); a walk that gives up yields
    // symbol 0.
    unsigned walk_tree(unsigned j, unsigned symbols, std::uint16_t mask, int steps) const {
        const unsigned found = find_in_tree(j, symbols, bitbuf, mask, steps);
        return found < symbols ? found : 0;
    }
    // A block code longer than its lookup table's `table_bits`, below the
    // root `node`; `peek` holds the 16 bits after the table's index.
    // `extra_bits` is what the code takes beyond the index. A walk that finds
    // no symbol decodes as symbol 0 and takes nothing more: the per-code
    // functions and the dedicated loop both decode through here, so they
    // read a damaged stream alike.
    struct LongCode {
        unsigned symbol;
        unsigned extra_bits;
    };
    template <std::size_t N>
    LongCode decode_long_code(unsigned node, unsigned symbols,
                              const std::array<std::uint8_t, N>& lengths, unsigned table_bits,
                              std::uint16_t peek) const {
        const unsigned j = find_in_tree(node, symbols, peek, 0x8000, 16);
        if (j >= symbols || j >= N) return {0, 0};
        return {j, lengths[j] > table_bits ? lengths[j] - table_bits : 0u};
    }
    // make_table over this decoder's nodes, reporting a bad table.
    void make_table(std::int16_t nchar, const std::uint8_t* bitlen, std::int16_t tablebits,
                    std::uint16_t* table);

    // Adaptive Huffman.
    void start_c_dyn() { trees.start_c(n_max, maxmatch); }
    void start_p_dyn() { trees.start_p(dicbit); }
    void decode_start_fix();
    void decode_start_dyn();
    std::uint16_t decode_c_dyn();
    std::uint16_t decode_p_dyn();
    std::int16_t walk_down(std::int16_t c);

    // "-qz3-" and the built-in position codes.
    void decode_start_st0();
    std::uint16_t decode_c_st0();
    std::uint16_t decode_p_st0();
    // Fills pt_len and pt_code for the first `symbols` symbols from a row of
    // the built-in codes.
    void ready_made(int row, int symbols);
    void read_tree_c();
    void read_tree_p();

    // Plain LZSS.
    void decode_start_lzs();
    std::uint16_t decode_c_lzs();
    std::uint16_t decode_p_lzs();
    void decode_start_lz5();
    std::uint16_t decode_c_lz5();
    std::uint16_t decode_p_lz5();

    // The dictionary loops: one per method family, the static Huffman one
    // with its coders written into it.
    template <SymbolFn decode_symbol, SymbolFn decode_position>
    void decode_loop(std::uint32_t length_offset);
    void decode_loop_st1(std::uint32_t length_offset);

  private:
    // The state and steps of one run of decode_loop_st1 (decode_st1.cpp).
    class St1Loop;

    void consume_rest(unsigned length, unsigned table_bits) {
        if (length > table_bits) fillbuf(static_cast<std::uint8_t>(length - table_bits));
    }

    // Lookup tables of the current block for decode_loop_st1: the entries
    // of c_table and pt_table above the code length of a symbol entry.
    // Built from c_table and pt_table at every block head before use.
    std::array<std::uint16_t, 1u << C_TABLE_BITS> c_entries_;
    std::array<std::uint16_t, 1u << PT_TABLE_BITS> p_entries_;
    std::vector<unsigned char> dictionary_;
    // The window of decode_loop_st1: at least `size` bytes, of which the
    // first `spaces` are spaces. Kept between entries while large enough;
    // `st1_spaces_` counts the bytes from its start that are still spaces,
    // so that an entry only makes ready what earlier entries changed.
    unsigned char* st1_window(std::size_t size, std::uint32_t spaces);
    std::unique_ptr<unsigned char[]> st1_window_;
    std::size_t st1_window_size_ = 0;
    std::uint32_t st1_spaces_ = 0;
    // Whether the tables of a family were used since they were cleared.
    bool static_tables_used_ = false;
    bool trees_used_ = false;
};

} // namespace kiv

// Static Huffman blocks of "-qz4-" to "-qz7-": block heads, codes and the
// dictionary loop of these methods (decode_loop_st1).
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
#include <cstring>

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

// Lookup tables of the current block for decode_loop_st1: the entries of
// c_table and pt_table (symbols and nodes, all below 1024) above the code
// length of a symbol entry (0 to 16; 0 for a node), so that one load gives
// both and the length is a shift count as it stands. Rebuilt from those
// tables after every block head.
namespace {

constexpr unsigned entry_length_bits = 6;
constexpr unsigned entry_length_mask = (1u << entry_length_bits) - 1;

template <std::size_t table_size, std::size_t length_count>
void join_cells(const std::array<std::uint16_t, table_size>& table,
                const std::array<std::uint8_t, length_count>& lengths, unsigned symbols,
                std::size_t first, std::size_t end,
                std::array<std::uint16_t, table_size>& entries) {
    for (std::size_t k = first; k < end; ++k) {
        const unsigned value = table[k];
        entries[k] = static_cast<std::uint16_t>(
            value << entry_length_bits |
            (value < symbols && value < length_count ? lengths[value] : 0u));
    }
}

template <std::size_t table_size, std::size_t length_count>
void join_lengths(const std::array<std::uint16_t, table_size>& table,
                  const std::array<std::uint8_t, length_count>& lengths, unsigned symbols,
                  std::array<std::uint16_t, table_size>& entries) {
    join_cells(table, lengths, symbols, 0, table_size, entries);
}

// The C entries. When the lengths are no longer than 16 bits and
// oversubscribe no code space, make_table has put the codes of up to
// C_TABLE_BITS bits in canonical order from cell 0 on, one run of cells per
// symbol, and the roots of longer codes only after them: those runs are
// filled from the lengths alone, without a lookup per cell, and only the
// cells after them are joined one by one. Other lengths (a damaged head)
// may have left cells of an earlier block or put roots among the runs, and
// every cell is joined as it stands.
void join_c_entries(const std::array<std::uint16_t, 1u << C_TABLE_BITS>& table,
                    const std::array<std::uint8_t, NC>& lengths,
                    std::array<std::uint16_t, 1u << C_TABLE_BITS>& entries) {
    constexpr unsigned table_bits = C_TABLE_BITS;
    constexpr unsigned max_length = 16;
    std::array<std::uint32_t, max_length + 1> counts{};
    for (const std::uint8_t length : lengths)
        if (length <= max_length) ++counts[length];
    std::uint32_t space = 0; // code space taken, in units of 2^-16
    for (unsigned length = 1; length <= max_length; ++length)
        space += counts[length] << (max_length - length);
    std::array<std::uint32_t, table_bits + 1> next{};
    std::uint32_t filled = 0;
    for (unsigned length = 1; length <= table_bits; ++length) {
        next[length] = filled;
        filled += counts[length] << (table_bits - length);
    }
    if (space > 1u << max_length) filled = 0;
    if (filled != 0) {
        for (unsigned symbol = 0; symbol < static_cast<unsigned>(NC); ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0 || length > table_bits) continue;
            const std::uint32_t run = 1u << (table_bits - length);
            std::fill_n(entries.begin() + next[length], run,
                        static_cast<std::uint16_t>(symbol << entry_length_bits | length));
            next[length] += run;
        }
    }
    join_cells(table, lengths, NC, filled, table.size(), entries);
}

} // namespace

// The dictionary loop of "-qz4-" to "-qz7-", which carry nearly all data:
// the generic loop with decode_c_st1 and decode_p_st1 written into it; the
// symbols and the bits consumed are exactly those of the two coder
// functions. The reader's look-ahead, the block's code count and the output
// position live in locals, since stores into the window may alias any
// global and globals would be reloaded after every literal; they go back to
// their globals around whatever else reads them (block heads, the reader's
// slow refill) and at the end.
//
// The dictionary is a straight window rather than a ring: `dicsiz` bytes of
// history (all spaces at the start, as the ring's initial content) followed
// by an output area of up to `output_block` bytes. A match copies from
// `distance` bytes back, where distance is (position mod dicsiz) + 1: the
// byte the ring would hold at (index - position - 1) mod dicsiz. When the
// area is full it goes to the sink in one piece and the last dicsiz bytes
// move to the history, so no index ever wraps; the sink gets whole areas
// and a last part. The area is no larger than
// the entry (plus the slack below), so a small entry costs a small window;
// a decoder that serves entry after entry keeps its window and fills with
// spaces only the history that an earlier entry changed.
//
// Most codes go through an inner loop that calls nothing, so that its state
// can stay in registers: it runs for a number of codes that the block has
// left and that the block buffer holds words for (a code takes at most two
// top-ups of at most 7 bytes each), and while the output is short of both
// the entry's end and the area's end; the area has slack for the longest
// match after that. Copies in the inner loop go 8 or 16 bytes a step and may
// write up to 15 bytes past the match: those bytes lie beyond the output
// and are written again before anything reads them. A distance of 1 is a
// byte broadcast; distances of 2 to 7 step by the distance, each step
// taking 8 bytes of which the first `distance` are final. Everything else
// (block heads, area flushes, the last bytes of the input) takes one code
// at a time through the outer loop.
//
// The look-ahead is topped up before every code and after every match: a
// top-up leaves at least 56 valid bits (or the stream's endless zero tail),
// and a code takes at most 16 (C) + 16 (P) + 15 (extra) bits. A long-code
// walk peeks at most 16 bits past its table's index, within the same
// budget. The C table entry of the next code is looked up before the top-up
// (its top 12 bits are valid already and a top-up changes only bits below
// the valid ones), so that the lookup does not wait for the refill's load.
//
// St1Loop holds those locals for one run of the loop, with its steps as
// members that the compiler inlines into decode_loop_st1 (plain inline
// members: forcing them inline early gives a slower loop); the object lives
// on that function's stack with its address never escaping, so its state
// stays in registers as plain locals would. A long code's node entry has
// length 0, so the table entry's length is consumed before the test for a
// node without a branch on it.
class Decoder::St1Loop {
  public:
    explicit St1Loop(Decoder& decoder)
        : remaining(decoder.origsize), d(decoder), history(decoder.dicsiz), mask(history - 1),
          area(std::min<std::uint32_t>(output_block, std::max<std::uint32_t>(decoder.origsize, 1))),
          p_symbols(static_cast<unsigned>(decoder.np)) {
        // Output goes after the history: the spaces end there.
        window = d.st1_window(history + area + window_slack, history);
        at = history;
        area_end = history + area;
        load_reader();
    }

    void run() {
        while (remaining > 0) {
            fast_codes();
            if (remaining <= 0) break;
            if (at >= area_end) {
                flush();
                continue;
            }
            if (codes_left == 0) block_head();
            one_code();
        }
        finish();
    }

  private:
    static constexpr std::uint32_t length_offset = UCHAR_MAX_PLUS_1 - THRESHOLD;
    static constexpr std::uint32_t longest_match = NC - 1 - length_offset;
    // Bytes of output handed to the sink at once (at most).
    static constexpr std::uint32_t output_block = 256 * 1024;
    // Room after the area for the longest match begun before its end and
    // the overshoot of a wide copy.
    static constexpr std::uint32_t window_slack = longest_match + 16;
    // Block buffer bytes one code may take from the buffer in the inner loop
    // (two top-ups), and what a top-up's load reads.
    static constexpr std::ptrdiff_t bytes_per_code = 14;
    static constexpr std::ptrdiff_t word_bytes = 8;

    // The reader's state to and from the decoder, around calls that use it.
    void store_reader() {
        d.lookahead = bits;
        d.lookahead_bits = valid;
        d.input_pos = static_cast<std::size_t>(next - d.input_buffer.data());
        d.bitbuf = static_cast<std::uint16_t>(bits >> 48);
    }
    void load_reader() {
        bits = d.lookahead;
        valid = d.lookahead_bits;
        next = d.input_buffer.data() + d.input_pos;
        end = d.input_buffer.data() + d.input_end;
    }

    void consume(unsigned n) {
        bits <<= n;
        valid -= static_cast<int>(n);
    }
    bool word_available() const { return end - next >= word_bytes; }
    // One word from the block buffer, which must hold 8 bytes; counts only
    // the bytes that fitted whole (valid + 8 * taken is valid | 56 for valid
    // below 64, and 64 occurs only in the zero tail, when the buffer is
    // empty).
    void top_up_from_word() {
        bits |= load_big_endian_64(next) >> valid;
        next += (63 - valid) >> 3;
        valid |= 56;
    }
    void top_up() {
        if (word_available()) [[likely]] {
            top_up_from_word();
        } else if (valid < 48) {
            store_reader();
            d.refill();
            load_reader();
        }
    }

    unsigned next_entry() const { return d.c_entries_[bits >> (64 - C_TABLE_BITS)]; }
    unsigned decode_c(unsigned entry) {
        const unsigned c = entry >> entry_length_bits;
        consume(entry & entry_length_mask); // nothing for a long code's node
        if (c < static_cast<unsigned>(NC)) [[likely]]
            return c;
        consume(C_TABLE_BITS);
        const LongCode code = d.decode_long_code(c, NC, d.c_len, C_TABLE_BITS,
                                                 static_cast<std::uint16_t>(bits >> 48));
        consume(code.extra_bits);
        return code.symbol;
    }
    unsigned decode_position() {
        const unsigned entry = d.p_entries_[bits >> (64 - PT_TABLE_BITS)];
        unsigned j = entry >> entry_length_bits;
        consume(entry & entry_length_mask); // nothing for a long code's node
        if (j >= p_symbols) [[unlikely]] {
            consume(PT_TABLE_BITS);
            const LongCode code = d.decode_long_code(j, p_symbols, d.pt_len, PT_TABLE_BITS,
                                                     static_cast<std::uint16_t>(bits >> 48));
            consume(code.extra_bits);
            j = code.symbol;
        }
        if (j == 0) return 0u;
        // Symbol j: a distance in a range of 2^(j-1) values, told by j - 1
        // bits (none for j = 1; the double shift keeps that defined).
        const unsigned extra = j - 1;
        const unsigned position = (1u << extra) + static_cast<unsigned>(bits >> (63 - extra) >> 1);
        consume(extra);
        return position;
    }
    // How far back a match copies from, 1 to dicsiz.
    std::uint32_t match_distance() { return (decode_position() & mask) + 1; }

    // The inner loop: codes of the current block for which the block buffer
    // holds words, while the output is short of the entry's end and of the
    // area's end, so that no code needs a refill or a flush.
    void fast_codes() {
        const std::ptrdiff_t input_room = end - next - word_bytes;
        if (input_room < 0) return;
        const std::uint32_t fed = static_cast<std::uint32_t>(input_room / bytes_per_code);
        const std::uint32_t codes = std::min(codes_left, fed);
        const std::uint32_t start = at;
        const std::uint32_t stop = remaining < static_cast<std::int64_t>(area_end - at)
                                       ? at + static_cast<std::uint32_t>(remaining)
                                       : area_end;
        std::uint32_t n = 0;
        unsigned char* const w = window;
        std::uint32_t out = at;
        while (n < codes && out < stop) {
            ++n;
            top_up_from_word();
            const unsigned c = decode_c(c_entry);
            if (c < UCHAR_MAX_PLUS_1) {
                c_entry = next_entry(); // at least 40 valid bits remain
                w[out++] = static_cast<unsigned char>(c);
                continue;
            }
            const std::uint32_t length = c - length_offset;
            const std::uint32_t distance = match_distance();
            top_up_from_word(); // a match may have taken 47 bits
            c_entry = next_entry();
            copy_wide(w + out, distance, length);
            out += length;
        }
        at = out;
        codes_left -= n;
        remaining -= at - start;
    }
    // A match of `length` bytes from `distance` back to `dst`, writing up to
    // 15 bytes more.
    static void copy_wide(unsigned char* dst, std::uint32_t distance, std::uint32_t length) {
        const unsigned char* src = dst - distance;
        unsigned char* const stop = dst + length;
        if (distance >= 16) {
            do {
                unsigned char chunk[16];
                std::memcpy(chunk, src, 16);
                std::memcpy(dst, chunk, 16);
                src += 16;
                dst += 16;
            } while (dst < stop);
        } else if (distance >= word_bytes) {
            do {
                std::uint64_t word;
                std::memcpy(&word, src, 8);
                std::memcpy(dst, &word, 8);
                src += 8;
                dst += 8;
            } while (dst < stop);
        } else if (distance == 1) {
            const std::uint64_t word = 0x0101010101010101u * *src;
            do {
                std::memcpy(dst, &word, 8);
                dst += 8;
            } while (dst < stop);
        } else {
            do {
                std::uint64_t word;
                std::memcpy(&word, src, 8);
                std::memcpy(dst, &word, 8);
                src += distance;
                dst += distance;
            } while (dst < stop);
        }
    }

    // A new block: its head read by the decoder, then this block's entry
    // tables and the first code's entry.
    void block_head() {
        store_reader();
        d.read_block_head();
        load_reader();
        codes_left = d.blocksize == 0 ? 65536u : d.blocksize;
        join_c_entries(d.c_table, d.c_len, d.c_entries_);
        join_lengths(d.pt_table, d.pt_len, p_symbols, d.p_entries_);
        top_up();
        c_entry = next_entry();
    }

    // One code in full generality: the reader may need its slow refill and
    // the area may fill (and go to the sink) within the code.
    void one_code() {
        --codes_left;
        top_up();
        const unsigned c = decode_c(c_entry);
        if (c < UCHAR_MAX_PLUS_1) {
            c_entry = next_entry();
            put_byte(static_cast<unsigned char>(c));
            --remaining;
            return;
        }
        const std::uint32_t length = c - length_offset;
        const std::uint32_t distance = match_distance();
        top_up(); // a match may have taken 47 bits
        c_entry = next_entry();
        remaining -= length;
        for (std::uint32_t k = 0; k < length; ++k) put_byte(window[at - distance]);
    }
    void put_byte(unsigned char byte) {
        window[at++] = byte;
        if (at == area_end) flush();
    }
    // The area to the sink; its last dicsiz bytes become the history, and
    // what a match wrote past the area's end follows them.
    void flush() {
        d.outfile->write(std::span(window + history, area));
        const std::uint32_t beyond = at - area_end;
        std::memmove(window, window + area, history + beyond);
        at = history + beyond;
        d.st1_spaces_ = 0;
    }

    // The state back to the decoder and the last bytes to the sink.
    void finish() {
        store_reader();
        d.blocksize = static_cast<std::uint16_t>(codes_left);
        const auto produced =
            static_cast<std::uint32_t>(static_cast<std::int64_t>(d.origsize) - remaining);
        d.loc = produced & mask;
        d.count = produced;
        if (at != history) d.outfile->write(std::span(window + history, at - history));
    }

    std::uint64_t bits = 0;
    int valid = 0;
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;

    unsigned c_entry = 0;         // the next code's entry, while codes_left is not 0
    std::uint32_t codes_left = 0; // decode_start_st1 has just asked for a block head
    std::uint32_t at = 0;         // window index of the next byte
    // Bytes still to produce; a damaged stream's last match may overshoot.
    std::int64_t remaining;

    Decoder& d;
    const std::uint32_t history; // dicsiz
    const std::uint32_t mask;
    const std::uint32_t area; // bytes of output area
    unsigned char* window = nullptr;
    std::uint32_t area_end = 0; // window index where the area ends
    const unsigned p_symbols;
};

void Decoder::decode_loop_st1(std::uint32_t) {
    St1Loop loop(*this);
    loop.run();
}

} // namespace kiv

// The decoding driver.
//
// `decode` turns a method's codes into bytes through a ring dictionary that
// starts as all spaces: a literal is stored, a match copies `length` bytes
// from `position + 1` bytes back, byte after byte so that a short distance
// repeats a pattern. The ring goes to the sink each time it is
// full, and its first `loc` bytes at the end.
//
// The operations table binds each method to its coder functions; the loop
// is instantiated once per row with those functions as template arguments,
// so the per-code calls are direct and the table is consulted once per
// entry. The static Huffman rows, which carry nearly all data, get a loop of
// their own with the coders written into it (decode_loop_st1).
#include "codec/decode.h"

#include <cstring>
#include <utility>

#include "codec/codec.h"
#include "format/methods.h"

namespace kiv {

namespace {

// Row m - 1 belongs to method number m, 1 to 9; stored methods have no row.
using D = Decoder;
constexpr std::array<Decoder::Ops, 9> decode_define = {{
    {&D::decode_c_dyn, &D::decode_p_st0, &D::decode_start_fix, false}, // 1 "-qz1-"
    {&D::decode_c_dyn, &D::decode_p_dyn, &D::decode_start_dyn, false}, // 2 "-qz2-"
    {&D::decode_c_st0, &D::decode_p_st0, &D::decode_start_st0, false}, // 3 "-qz3-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true},  // 4 "-qz4-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true},  // 5 "-qz5-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true},  // 6 "-qz6-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true},  // 7 "-qz7-"
    {&D::decode_c_lzs, &D::decode_p_lzs, &D::decode_start_lzs, false}, // 8 "-lzs-"
    {&D::decode_c_lz5, &D::decode_p_lz5, &D::decode_start_lz5, false}, // 9 "-lz5-"
}};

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

} // namespace

// The dictionary loop of one method family. `count` and `loc` are stored
// before every coder call: position decoders read them.
template <Decoder::SymbolFn decode_symbol, Decoder::SymbolFn decode_position>
void Decoder::decode_loop(std::uint32_t length_offset) {
    unsigned char* const ring = text;
    const std::uint32_t size = dicsiz;
    const std::uint32_t mask = size - 1;
    const std::uint64_t target = origsize;
    std::uint64_t produced = 0;
    std::uint32_t at = 0;
    while (produced < target) {
        loc = at;
        count = static_cast<std::uint32_t>(produced);
        const std::uint32_t c = (this->*decode_symbol)();
        if (c < UCHAR_MAX_PLUS_1) {
            ring[at] = static_cast<unsigned char>(c);
            if (++at == size) {
                outfile->write(std::span(ring, size));
                at = 0;
            }
            ++produced;
            continue;
        }
        const std::uint32_t length = c - length_offset;
        const std::uint32_t from = (at - (this->*decode_position)() - 1) & mask;
        produced += length;
        if (at + length < size && from + length <= size) {
            copy_match(ring, at, from, length);
            at += length;
            continue;
        }
        for (std::uint32_t k = 0; k < length; ++k) {
            ring[at] = ring[(from + k) & mask];
            if (++at == size) {
                outfile->write(std::span(ring, size));
                at = 0;
            }
        }
    }
    loc = at;
    count = static_cast<std::uint32_t>(produced);
    if (at != 0) outfile->write(std::span(ring, at));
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
void join_lengths(const std::array<std::uint16_t, table_size>& table,
                  const std::array<std::uint8_t, length_count>& lengths, unsigned symbols,
                  std::array<std::uint16_t, table_size>& entries) {
    for (std::size_t k = 0; k < table_size; ++k) {
        const unsigned value = table[k];
        entries[k] = static_cast<std::uint16_t>(
            value << entry_length_bits |
            (value < symbols && value < length_count ? lengths[value] : 0u));
    }
}

} // namespace

// The dictionary loop of "-qz4-" to "-qz7-", which carry nearly all data:
// the generic loop with decode_c_st1 and decode_p_st1 written into it; the
// symbols and the bits consumed are exactly those of the two coder
// functions. The reader's look-ahead, the block's code count and the ring
// index live in locals, since stores into the ring may alias any global
// and globals would be reloaded after every literal; they go back to their
// globals around whatever else reads them (block heads, the reader's slow
// refill) and at the end.
//
// Most codes go through an inner loop that calls nothing, so that its state
// can stay in registers: it runs while the block has codes left, the entry
// wants bytes, the block buffer holds a word for the look-ahead and the ring
// has room for the longest match. Everything else (block heads, ring
// flushes, matches across the ring's end, the last bytes of the input)
// takes one code at a time through the outer loop.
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
        : remaining(decoder.origsize), d(decoder), ring(decoder.text), size(decoder.dicsiz),
          mask(size - 1), fast_ring_end(size > longest_match ? size - longest_match : 0),
          p_symbols(static_cast<unsigned>(decoder.np)) {
        load_reader();
    }

    void run() {
        while (remaining > 0) {
            fast_codes();
            if (remaining <= 0) break;
            if (codes_left == 0) block_head();
            one_code();
        }
        finish();
    }

  private:
    static constexpr std::uint32_t length_offset = UCHAR_MAX_PLUS_1 - THRESHOLD;
    static constexpr std::uint32_t longest_match = NC - 1 - length_offset;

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
    bool word_available() const { return end - next >= 8; }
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
    // The ring index a match of `length` bytes copies from, its position
    // read; also tops up, looks up the next code's entry and counts the
    // match's bytes.
    std::uint32_t match_source(std::uint32_t length) {
        const std::uint32_t from = (at - decode_position() - 1) & mask;
        top_up(); // a match may have taken 47 bits
        c_entry = next_entry();
        remaining -= length;
        return from;
    }

    // The inner loop: codes of the current block while the block buffer
    // holds a word and the ring has room for the longest match, so that no
    // code needs a refill or a flush.
    void fast_codes() {
        while (codes_left != 0 && remaining > 0 && word_available() && at < fast_ring_end) {
            --codes_left;
            top_up_from_word();
            const unsigned c = decode_c(c_entry);
            if (c < UCHAR_MAX_PLUS_1) {
                c_entry = next_entry(); // at least 40 valid bits remain
                ring[at++] = static_cast<unsigned char>(c);
                --remaining;
                continue;
            }
            const std::uint32_t length = c - length_offset;
            copy_in_ring(match_source(length), length);
        }
    }
    // A match that ends before the ring's end; its source may wrap.
    void copy_in_ring(std::uint32_t from, std::uint32_t length) {
        if (from + length <= size) {
            copy_match(ring, at, from, length);
        } else {
            for (std::uint32_t k = 0; k < length; ++k) ring[at + k] = ring[(from + k) & mask];
        }
        at += length;
    }

    // A new block: its head read by the decoder, then this block's entry
    // tables and the first code's entry.
    void block_head() {
        store_reader();
        d.read_block_head();
        load_reader();
        codes_left = d.blocksize == 0 ? 65536u : d.blocksize;
        join_lengths(d.c_table, d.c_len, NC, d.c_entries_);
        join_lengths(d.pt_table, d.pt_len, p_symbols, d.p_entries_);
        top_up();
        c_entry = next_entry();
    }

    // One code in full generality: the reader may need its slow refill and
    // the ring may fill (and go to the sink) within the code.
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
        const std::uint32_t from = match_source(length);
        for (std::uint32_t k = 0; k < length; ++k) put_byte(ring[(from + k) & mask]);
    }
    void put_byte(unsigned char byte) {
        ring[at] = byte;
        if (++at == size) {
            d.outfile->write(std::span(ring, size));
            at = 0;
        }
    }

    // The state back to the decoder and the ring's last bytes to the sink.
    void finish() {
        store_reader();
        d.blocksize = static_cast<std::uint16_t>(codes_left);
        d.loc = at;
        d.count = static_cast<std::uint32_t>(static_cast<std::int64_t>(d.origsize) - remaining);
        if (at != 0) d.outfile->write(std::span(ring, at));
    }

    std::uint64_t bits = 0;
    int valid = 0;
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;

    unsigned c_entry = 0;         // the next code's entry, while codes_left is not 0
    std::uint32_t codes_left = 0; // decode_start_st1 has just asked for a block head
    std::uint32_t at = 0;
    // Bytes still to produce; a damaged stream's last match may overshoot.
    std::int64_t remaining;

    Decoder& d;
    unsigned char* const ring;
    const std::uint32_t size;
    const std::uint32_t mask;
    // Below this ring index the longest match fits before the ring's end.
    const std::uint32_t fast_ring_end;
    const unsigned p_symbols;
};

void Decoder::decode_loop_st1(std::uint32_t) {
    St1Loop loop(*this);
    loop.run();
}

namespace {

// Starts row `row`'s method on `decoder` and runs its loop. The rows are
// template arguments so that no table of member pointers is kept at run
// time.
template <std::size_t row> void run_row(Decoder& decoder, std::uint32_t length_offset) {
    constexpr Decoder::Ops ops = decode_define[row];
    (decoder.*ops.begin)();
    decoder.count = 0;
    decoder.loc = 0;
    if constexpr (ops.own_loop)
        decoder.decode_loop_st1(length_offset);
    else
        decoder.decode_loop<ops.decode_symbol, ops.decode_position>(length_offset);
}

template <std::size_t... rows>
void run_method_row(Decoder& decoder, std::size_t row, std::uint32_t length_offset,
                    std::index_sequence<rows...>) {
    static_cast<void>(
        ((row == rows ? (run_row<rows>(decoder, length_offset), true) : false) || ...));
}

} // namespace

void Decoder::decode(int method, int dict_bits, ByteSource& in, std::uint32_t coded_size,
                     ByteSink& out, std::uint32_t plain_size) {
    infile = &in;
    outfile = &out;
    origsize = plain_size;
    compsize = coded_size;
    if (method < 1 || method > static_cast<int>(decode_define.size())) return;
    dicbit = static_cast<std::uint16_t>(dict_bits & 0xFFFF);
    dicsiz = 1u << dicbit;
    dictionary_.assign(dicsiz, ' ');
    text = dictionary_.data();

    run_method_row(*this, static_cast<std::size_t>(method - 1),
                   UCHAR_MAX_PLUS_1 - methods[static_cast<std::size_t>(method)].minimum_match,
                   std::make_index_sequence<decode_define.size()>{});
    text = nullptr;
    infile = nullptr;
    outfile = nullptr;
}

} // namespace kiv

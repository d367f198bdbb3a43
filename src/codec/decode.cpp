// The decoding driver.
//
// `decode` turns a method's codes into bytes through a ring dictionary that
// starts as all spaces: a literal is stored, a match copies `length` bytes
// from `position + 1` bytes back, byte after byte so that a short distance
// repeats a pattern. The ring leaves through `fwrite_crc` each time it is
// full, and its first `loc` bytes at the end.
//
// The operations table binds each method to its coder functions; the loop
// is instantiated once per row with those functions as template arguments,
// so the per-code calls are direct and the table is consulted once per
// entry. The static Huffman rows, which carry nearly all data, get a loop of
// their own with the coders written into it (decode_loop_st1).
#include "codec/decode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "codec/bitio.h"
#include "codec/crcio.h"
#include "codec/dynamic_huffman.h"
#include "codec/huf_decode.h"
#include "codec/lzs_decode.h"
#include "codec/static_trees.h"
#include "common/crc.h"
#include "common/options.h"

namespace kiv {

constexpr std::array<DecoderOps, 9> decode_define = {{
    {decode_c_dyn, decode_p_st0, decode_start_fix}, // 1 "-qz1-"
    {decode_c_dyn, decode_p_dyn, decode_start_dyn}, // 2 "-qz2-"
    {decode_c_st0, decode_p_st0, decode_start_st0}, // 3 "-qz3-"
    {decode_c_st1, decode_p_st1, decode_start_st1}, // 4 "-qz4-"
    {decode_c_st1, decode_p_st1, decode_start_st1}, // 5 "-qz5-"
    {decode_c_st1, decode_p_st1, decode_start_st1}, // 6 "-qz6-"
    {decode_c_st1, decode_p_st1, decode_start_st1}, // 7 "-qz7-"
    {decode_c_lzs, decode_p_lzs, decode_start_lzs}, // 8 "-lzs-"
    {decode_c_lz5, decode_p_lz5, decode_start_lz5}, // 9 "-lz5-"
}};

DecoderOps decode_set{};

namespace {

using SymbolFn = std::uint16_t (*)();

constexpr int method_lzs = 8;

// Dictionary width per method number, 1 to 9.
constexpr std::array<std::int32_t, 10> dictionary_bits = {13, 12, 13, 13, 12, 13, 15, 16, 11, 12};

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

// The dictionary loop of one method family. `count` and `loc` are stored
// before every coder call: position decoders read them.
template <SymbolFn decode_symbol, SymbolFn decode_position>
void decode_loop(std::uint32_t length_offset) {
    unsigned char* const ring = text;
    const std::uint32_t size = dicsiz;
    const std::uint32_t mask = size - 1;
    const std::uint64_t target = origsize;
    std::uint64_t produced = 0;
    std::uint32_t at = 0;
    while (produced < target) {
        loc = at;
        count = static_cast<std::uint32_t>(produced);
        const std::uint32_t c = decode_symbol();
        if (c < UCHAR_MAX_PLUS_1) {
            ring[at] = static_cast<unsigned char>(c);
            if (++at == size) {
                fwrite_crc(ring, static_cast<int>(size), outfile);
                at = 0;
            }
            ++produced;
            continue;
        }
        const std::uint32_t length = c - length_offset;
        const std::uint32_t from = (at - decode_position() - 1) & mask;
        produced += length;
        if (at + length < size && from + length <= size) {
            copy_match(ring, at, from, length);
            at += length;
            continue;
        }
        for (std::uint32_t k = 0; k < length; ++k) {
            ring[at] = ring[(from + k) & mask];
            if (++at == size) {
                fwrite_crc(ring, static_cast<int>(size), outfile);
                at = 0;
            }
        }
    }
    loc = at;
    count = static_cast<std::uint32_t>(produced);
    if (at != 0) fwrite_crc(ring, static_cast<int>(at), outfile);
}

// Lookup tables of the current block for decode_loop_st1: the entries of
// c_table and pt_table (symbols and nodes, all below 1024) above the code
// length of a symbol entry (0 to 16; 0 for a node), so that one load gives
// both and the length is a shift count as it stands. Rebuilt from those
// tables after every block head.
constexpr unsigned entry_length_bits = 6;
constexpr unsigned entry_length_mask = (1u << entry_length_bits) - 1;
std::array<std::uint16_t, 1u << C_TABLE_BITS> c_entries;
std::array<std::uint16_t, 1u << PT_TABLE_BITS> p_entries;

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
void decode_loop_st1(std::uint32_t) {
    using namespace bitio_detail;
    constexpr std::uint32_t length_offset = UCHAR_MAX_PLUS_1 - THRESHOLD;
    constexpr std::uint32_t longest_match = NC - 1 - length_offset;
    unsigned char* const ring = text;
    const std::uint32_t size = dicsiz;
    const std::uint32_t mask = size - 1;
    // Below this ring index the longest match fits before the ring's end.
    const std::uint32_t fast_ring_end = size > longest_match ? size - longest_match : 0;
    const unsigned p_symbols = static_cast<unsigned>(np);
    // Bytes still to produce; a damaged stream's last match may overshoot.
    std::int64_t remaining = origsize;
    std::uint32_t at = 0;
    std::uint32_t codes_left = 0; // decode_start_st1 has just asked for a block head

    std::uint64_t bits = lookahead;
    int valid = lookahead_bits;
    const unsigned char* next = input_buffer.data() + input_pos;
    const unsigned char* end = input_buffer.data() + input_end;
    const auto store_reader = [&] {
        lookahead = bits;
        lookahead_bits = valid;
        input_pos = static_cast<std::size_t>(next - input_buffer.data());
        bitbuf = static_cast<std::uint16_t>(bits >> 48);
    };
    const auto load_reader = [&] {
        bits = lookahead;
        valid = lookahead_bits;
        next = input_buffer.data() + input_pos;
        end = input_buffer.data() + input_end;
    };
    const auto consume = [&](unsigned n) {
        bits <<= n;
        valid -= static_cast<int>(n);
    };
    // One word from the block buffer, which must hold 8 bytes; counts only
    // the bytes that fitted whole (valid + 8 * taken is valid | 56 for valid
    // below 64, and 64 occurs only in the zero tail, when the buffer is
    // empty).
    const auto top_up_from_word = [&] {
        bits |= load_big_endian_64(next) >> valid;
        next += (63 - valid) >> 3;
        valid |= 56;
    };
    const auto top_up = [&] {
        if (end - next >= 8) [[likely]] {
            top_up_from_word();
        } else if (valid < 48) {
            store_reader();
            refill();
            load_reader();
        }
    };
    const auto decode_c = [&](unsigned entry) {
        const unsigned c = entry >> entry_length_bits;
        if (c < static_cast<unsigned>(NC)) [[likely]] {
            consume(entry & entry_length_mask);
            return c;
        }
        consume(C_TABLE_BITS);
        const LongCode code =
            decode_long_code(c, NC, c_len, C_TABLE_BITS, static_cast<std::uint16_t>(bits >> 48));
        consume(code.extra_bits);
        return code.symbol;
    };
    const auto decode_position = [&] {
        const unsigned entry = p_entries[bits >> (64 - PT_TABLE_BITS)];
        unsigned j = entry >> entry_length_bits;
        if (j < p_symbols) [[likely]] {
            consume(entry & entry_length_mask);
        } else {
            consume(PT_TABLE_BITS);
            const LongCode code = decode_long_code(j, p_symbols, pt_len, PT_TABLE_BITS,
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
    };
    const auto next_entry = [&] { return c_entries[bits >> (64 - C_TABLE_BITS)]; };

    unsigned c_entry = 0; // the next code's entry, while codes_left is not 0
    while (remaining > 0) {
        while (codes_left != 0 && remaining > 0 && end - next >= 8 && at < fast_ring_end) {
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
            const std::uint32_t from = (at - decode_position() - 1) & mask;
            top_up(); // a match may have taken 47 bits
            c_entry = next_entry();
            remaining -= length;
            if (from + length <= size) {
                copy_match(ring, at, from, length);
            } else {
                for (std::uint32_t k = 0; k < length; ++k) ring[at + k] = ring[(from + k) & mask];
            }
            at += length;
        }
        if (remaining <= 0) break;

        // One code in full generality.
        if (codes_left == 0) {
            store_reader();
            huf_decode_detail::read_block_head();
            load_reader();
            codes_left = blocksize == 0 ? 65536u : blocksize;
            join_lengths(c_table, c_len, NC, c_entries);
            join_lengths(pt_table, pt_len, p_symbols, p_entries);
            top_up();
            c_entry = next_entry();
        }
        --codes_left;
        top_up();
        const unsigned c = decode_c(c_entry);
        if (c < UCHAR_MAX_PLUS_1) {
            c_entry = next_entry();
            ring[at] = static_cast<unsigned char>(c);
            if (++at == size) {
                fwrite_crc(ring, static_cast<int>(size), outfile);
                at = 0;
            }
            --remaining;
            continue;
        }
        const std::uint32_t length = c - length_offset;
        const std::uint32_t from = (at - decode_position() - 1) & mask;
        top_up();
        c_entry = next_entry();
        remaining -= length;
        for (std::uint32_t k = 0; k < length; ++k) {
            ring[at] = ring[(from + k) & mask];
            if (++at == size) {
                fwrite_crc(ring, static_cast<int>(size), outfile);
                at = 0;
            }
        }
    }
    store_reader();
    blocksize = static_cast<std::uint16_t>(codes_left);
    loc = at;
    count = static_cast<std::uint32_t>(static_cast<std::int64_t>(origsize) - remaining);
    if (at != 0) fwrite_crc(ring, static_cast<int>(at), outfile);
}

using LoopFn = void (*)(std::uint32_t);

template <std::size_t... rows>
constexpr std::array<LoopFn, sizeof...(rows)> make_loops(std::index_sequence<rows...>) {
    return {{(decode_define[rows].decode_symbol == decode_c_st1
                  ? decode_loop_st1
                  : decode_loop<decode_define[rows].decode_symbol,
                                decode_define[rows].decode_position>)...}};
}

const std::array<LoopFn, 9> decode_loops = make_loops(std::make_index_sequence<9>{});

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

} // namespace

void decode(CodecRequest* request) {
    const int method = request->method_number;
    infile = request->input;
    outfile = request->output;
    origsize = request->plain_size;
    compsize = request->coded_size;
    crc = 0;
    if (method < 1 || method > static_cast<int>(decode_define.size())) return;
    decode_set = decode_define[static_cast<std::size_t>(method - 1)];
    dicbit = static_cast<std::uint16_t>(request->dict_bits & 0xFFFF);
    dicsiz = 1u << dicbit;

    std::unique_ptr<unsigned char, FreeDeleter> dictionary(
        static_cast<unsigned char*>(std::malloc(dicsiz)));
    if (!dictionary) std::exit(errno);
    std::memset(dictionary.get(), ' ', dicsiz);
    text = dictionary.get();

    decode_set.begin();
    count = 0;
    loc = 0;
    decode_loops[static_cast<std::size_t>(method - 1)](
        method == method_lzs ? UCHAR_MAX_PLUS_1 - 2 : UCHAR_MAX_PLUS_1 - THRESHOLD);
    text = nullptr;
}

std::uint16_t decode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                           std::int32_t coded_size, const char* name, int method) {
    interface.input = in;
    interface.output = out;
    interface.plain_size = static_cast<std::uint32_t>(plain_size);
    interface.coded_size = static_cast<std::uint32_t>(coded_size);
    interface.method_number = method;
    interface.dict_bits = 13;
    const char* const start_message = verify_mode ? "Testing " : "Melting ";
    if (method == 0 || method == 10) {
        start_indicator(name, plain_size, start_message, 2048);
        copyfile(in, verify_mode ? nullptr : out, plain_size, COPY_EXTRACT);
    } else {
        if (method >= 1 && method <= 9)
            interface.dict_bits = dictionary_bits[static_cast<std::size_t>(method)];
        start_indicator(name, plain_size, start_message, 1 << interface.dict_bits);
        decode(&interface);
    }
    finish_indicator(name, verify_mode ? "Tested  " : "Melted  ");
    return crc;
}

} // namespace kiv

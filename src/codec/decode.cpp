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
// their own with the coders written into it (decode_loop_st1, in
// decode_st1.cpp, beside the block heads).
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
    {&D::decode_c_dyn, &D::decode_p_st0, &D::decode_start_fix, false, true, true},   // 1 "-qz1-"
    {&D::decode_c_dyn, &D::decode_p_dyn, &D::decode_start_dyn, false, false, true},  // 2 "-qz2-"
    {&D::decode_c_st0, &D::decode_p_st0, &D::decode_start_st0, false, true, false},  // 3 "-qz3-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true, true, false},   // 4 "-qz4-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true, true, false},   // 5 "-qz5-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true, true, false},   // 6 "-qz6-"
    {&D::decode_c_st1, &D::decode_p_st1, &D::decode_start_st1, true, true, false},   // 7 "-qz7-"
    {&D::decode_c_lzs, &D::decode_p_lzs, &D::decode_start_lzs, false, false, false}, // 8 "-lzs-"
    {&D::decode_c_lz5, &D::decode_p_lz5, &D::decode_start_lz5, false, false, false}, // 9 "-lz5-"
}};

// What each row's decoding starts from, as plain values: the table of
// member pointers itself is only read at compile time.
struct RowNeeds {
    bool own_loop;
    bool static_tables;
    bool adaptive_trees;
};
constexpr std::array<RowNeeds, decode_define.size()> row_needs = [] {
    std::array<RowNeeds, decode_define.size()> needs{};
    for (std::size_t i = 0; i < needs.size(); ++i)
        needs[i] = {decode_define[i].own_loop, decode_define[i].static_tables,
                    decode_define[i].adaptive_trees};
    return needs;
}();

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

unsigned char* Decoder::st1_window(std::size_t size, std::uint32_t spaces) {
    if (st1_window_size_ < size) {
        st1_window_ = std::make_unique_for_overwrite<unsigned char[]>(size);
        st1_window_size_ = size;
        st1_spaces_ = 0;
    }
    if (st1_spaces_ < spaces)
        std::memset(st1_window_.get() + st1_spaces_, ' ', spaces - st1_spaces_);
    st1_spaces_ = spaces;
    return st1_window_.get();
}

void Decoder::decode(int method, int dict_bits, ByteSource& in, std::uint32_t coded_size,
                     ByteSink& out, std::uint32_t plain_size) {
    infile = &in;
    outfile = &out;
    origsize = plain_size;
    compsize = coded_size;
    if (method < 1 || method > static_cast<int>(decode_define.size())) return;
    dicbit = static_cast<std::uint16_t>(dict_bits & 0xFFFF);
    dicsiz = 1u << dicbit;
    const RowNeeds& ops = row_needs[static_cast<std::size_t>(method - 1)];
    if (ops.static_tables) {
        if (static_tables_used_) static_cast<StaticTables&>(*this) = StaticTables{};
        static_tables_used_ = true;
    }
    if (ops.adaptive_trees) {
        if (trees_used_) trees = AdaptiveTrees{};
        trees_used_ = true;
    }
    // The static Huffman loop keeps a window of its own.
    if (!ops.own_loop) {
        dictionary_.assign(dicsiz, ' ');
        text = dictionary_.data();
    }

    run_method_row(*this, static_cast<std::size_t>(method - 1),
                   UCHAR_MAX_PLUS_1 - methods[static_cast<std::size_t>(method)].minimum_match,
                   std::make_index_sequence<decode_define.size()>{});
    text = nullptr;
    infile = nullptr;
    outfile = nullptr;
}

} // namespace kiv

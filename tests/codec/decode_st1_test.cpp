// Static Huffman blocks ("-qz4-" to "-qz7-") built by hand, bit for bit.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "codec/decode.h"
#include "codec/huffman.h"
#include "commands/decode_driver.h"
#include "decode_test_support.h"

namespace {

using namespace kiv_decode_test;

struct Literal {
    unsigned char byte;
};
// A match is coded as C symbol length + 253, so 3 gives 256, the first symbol after the literals,
// and 256 gives 509, the last.
struct Match {
    int length;   // 3 to 256
    int distance; // 1 to the dictionary size
};
using Token = std::variant<Literal, Match>;

// A length table is either explicit lengths or the one-symbol form.
struct Lengths {
    // Code length per symbol, where 0 means the symbol is unused. Ignored when `lone` is set.
    std::vector<int> lengths;
    int lone = -1; // >= 0: every code of the block is this symbol, in 0 bits
};

struct Block {
    // Written as it stands when set, whatever the token count. A count of 65536 does not fit the
    // 16-bit field and needs 0 here.
    int size_field = -1; // -1: the number of tokens
    Lengths t, c, p;
    std::vector<Token> tokens;
};

// Lengths 0 to 6 take three bits. From 7 on, three ones are followed by len - 7 further ones and a
// closing zero: 7 is 1110, 9 is 111110.
void put_length(BitWriter& w, int len) {
    if (len < 7) {
        w.put(3, static_cast<std::uint32_t>(len));
    } else {
        w.put(3, 7);
        for (int k = 7; k < len; ++k) w.put(1, 1);
        w.put(1, 0);
    }
}

// Writes the T or P table: a count of `nbit` bits, then that many lengths. A count of 0 announces
// the lone form, and the symbol follows in another `nbit` bits. `special` is the number of lengths
// after which the zero-run field comes; -1 never matches, so a P table has no such field.
void put_pt_lengths(BitWriter& w, const Lengths& l, int nbit, int special) {
    if (l.lone >= 0) {
        w.put(nbit, 0);
        w.put(nbit, static_cast<std::uint32_t>(l.lone));
        return;
    }
    int n = static_cast<int>(l.lengths.size());
    while (n > 0 && l.lengths[n - 1] == 0) --n;
    w.put(nbit, static_cast<std::uint32_t>(n));
    for (int i = 0; i < n;) {
        put_length(w, l.lengths[i++]);
        // The 2-bit field stands for up to three zero lengths at symbols 3 to 5, which are then
        // not written themselves. It is written even when it is 0, but not at all when fewer than
        // three lengths are sent.
        if (i == special) {
            int zeros = 0;
            while (i < 6 && i < static_cast<int>(l.lengths.size()) && l.lengths[i] == 0)
                ++i, ++zeros;
            w.put(2, static_cast<std::uint32_t>(zeros));
        }
    }
}

// Writes the C lengths, themselves coded with the T codes. T symbol 0 is one zero length, 1 a run
// of 3 to 18, 2 a run of 20 or more, and a nonzero length len is symbol len + 2. Every T symbol
// needed here must have a code in `t_codes`.
void put_c_lengths(BitWriter& w, const Block& b, const std::vector<Code>& t_codes) {
    if (b.c.lone >= 0) {
        w.put(9, 0);
        w.put(9, static_cast<std::uint32_t>(b.c.lone));
        return;
    }
    const std::vector<int>& len = b.c.lengths;
    // Trailing zero lengths are left out, so each zero run found below ends at a nonzero length.
    int n = static_cast<int>(len.size());
    while (n > 0 && len[n - 1] == 0) --n;
    w.put(9, static_cast<std::uint32_t>(n));
    for (int i = 0; i < n;) {
        if (len[i] != 0) {
            put_code(w, t_codes[len[i++] + 2]);
            continue;
        }
        int run = 0;
        while (i < n && len[i] == 0) ++i, ++run;
        if (run <= 2) {
            for (; run > 0; --run) put_code(w, t_codes[0]);
        } else if (run <= 18) {
            put_code(w, t_codes[1]);
            w.put(4, static_cast<std::uint32_t>(run - 3));
        } else if (run == 19) {
            // 19 falls between the two run forms: the 4-bit field ends at 15 + 3 = 18 and the
            // 9-bit one starts at 20. It is sent as one single zero and a run of 18.
            put_code(w, t_codes[0]);
            put_code(w, t_codes[1]);
            w.put(4, 15);
        } else {
            put_code(w, t_codes[2]);
            w.put(9, static_cast<std::uint32_t>(run - 20));
        }
    }
}

// Number of significant bits, which is also the P symbol of a distance less one: 0 gives 0, 1
// gives 1, 4 to 7 give 3.
int bit_length(unsigned p) {
    int j = 0;
    for (; p != 0; p >>= 1) ++j;
    return j;
}

// A lone table yields no codes at all, so callers must test `lone` before indexing the result. A
// lone T table therefore goes only with a lone C table.
std::vector<Code> codes_of(const Lengths& l) {
    return l.lone >= 0 ? std::vector<Code>() : canonical_codes(l.lengths);
}

// Writes one whole block in the order the decoder reads it: size, T, C and P tables, then the
// tokens. `pbit` is the width of the P count field and has to suit the method being decoded.
void put_block(BitWriter& w, const Block& b, int pbit) {
    w.put(16, static_cast<std::uint32_t>(b.size_field >= 0 ? b.size_field : b.tokens.size()));
    put_pt_lengths(w, b.t, 5, 3);
    put_c_lengths(w, b, codes_of(b.t));
    put_pt_lengths(w, b.p, pbit, -1);
    const std::vector<Code> c = codes_of(b.c);
    const std::vector<Code> p = codes_of(b.p);
    for (const Token& t : b.tokens) {
        if (const auto* lit = std::get_if<Literal>(&t)) {
            if (b.c.lone < 0) put_code(w, c.at(lit->byte));
            continue;
        }
        const Match& m = std::get<Match>(t);
        if (b.c.lone < 0) put_code(w, c.at(static_cast<std::size_t>(m.length + 253)));
        // The P symbol j tells the position's highest set bit, so only the j - 1 bits below it
        // follow. Distance 6 is position 5, binary 101: symbol 3, then the bits 01.
        const unsigned pos = static_cast<unsigned>(m.distance - 1);
        const int j = bit_length(pos);
        if (b.p.lone < 0) put_code(w, p.at(static_cast<std::size_t>(j)));
        if (j > 1) w.put(j - 1, pos);
    }
}

// What the tokens decode to, with a dictionary that starts as spaces.
std::string model(const std::vector<Block>& blocks) {
    // Shared by all blocks, so a match may reach back into an earlier block.
    std::string out;
    for (const Block& b : blocks)
        for (const Token& t : b.tokens) {
            if (const auto* lit = std::get_if<Literal>(&t)) {
                out.push_back(static_cast<char>(lit->byte));
                continue;
            }
            const Match& m = std::get<Match>(t);
            for (int k = 0; k < m.length; ++k) {
                // Taken anew for every byte, since a match may overlap its own output: distance 1
                // repeats the last byte `length` times. A negative index lies before the first
                // output byte and reads the initial spaces.
                const long from = static_cast<long>(out.size()) - m.distance;
                out.push_back(from < 0 ? ' ' : out[static_cast<std::size_t>(from)]);
            }
        }
    return out;
}

std::string decode_stream(const std::string& packed, std::uint32_t plain, int method) {
    reset_codec_options();
    TempInput in(packed);
    TempOutput out;
    kiv::decode_lzhuf(in.get(), out.get(), static_cast<std::int32_t>(plain),
                      static_cast<std::int32_t>(packed.size()), "block", method,
                      kiv::DecodeOptions{.quiet = 1});
    return out.contents();
}

std::string encode_blocks(const std::vector<Block>& blocks, int pbit) {
    // One writer for all blocks: a block starts at the very bit where the one before it ends, with
    // no byte alignment.
    BitWriter w;
    for (const Block& b : blocks) put_block(w, b, pbit);
    return w.bytes();
}

// Complete codes with lengths from 1 up to 16 (the unary length form and the
// tree walks), and one over all C symbols with codes longer than 12 bits.
Lengths t_chain() {
    // 1..13, 15, 15, 16 x 4; the T symbols permuted so the zero-run symbols
    // and the lengths used get short and long codes alike.
    const int by_rank[19] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 15, 16, 16, 16, 16};
    Lengths l{std::vector<int>(19)};
    // 5 and 19 have no common factor, so each symbol gets exactly one rank. The zero-run symbols
    // 0, 1 and 2 end up with 8, 12 and 16 bits, and symbol 11, which stands for the frequent C
    // length 9, with 15.
    for (int r = 0; r < 19; ++r) l.lengths[(r * 5 + 3) % 19] = by_rank[r];
    return l;
}

Lengths p_chain(int np) {
    // Lengths np - 2 down to 1 and two of np - 1: complete, and for
    // "-qz7-" the two longest codes have 16 bits.
    Lengths l{std::vector<int>(static_cast<std::size_t>(np))};
    // Low symbols get the long codes here, except that the last two symbols, for the farthest
    // distances, are the longest of all.
    for (int j = 0; j < np - 2; ++j) l.lengths[static_cast<std::size_t>(j)] = np - 2 - j;
    l.lengths[static_cast<std::size_t>(np - 2)] = np - 1;
    l.lengths[static_cast<std::size_t>(np - 1)] = np - 1;
    return l;
}

Lengths c_wide() {
    // The code is complete: 492 codes of 9 bits and 9 of 8 fill 510/512 of the code space, and the
    // lengths 9 to 15 with two of 16 fill the other 2/512. The list must hold exactly NC entries,
    // 492 + 9 + 7 + 2 = 510.
    std::vector<int> by_rank(492, 9);
    by_rank.insert(by_rank.end(), 9, 8);
    for (int len = 9; len <= 15; ++len) by_rank.push_back(len);
    by_rank.push_back(16);
    by_rank.push_back(16);
    // Rank r goes to symbol (r * 7) mod 510: the codes of 13 to 16 bits land
    // on the match symbols 475, 482, 489, 496 and 503 (lengths 222 to 250).
    Lengths l{std::vector<int>(kiv::NC)};
    for (int r = 0; r < kiv::NC; ++r)
        l.lengths[static_cast<std::size_t>((r * 7) % kiv::NC)] =
            by_rank[static_cast<std::size_t>(r)];
    return l;
}

std::vector<Token> mixed_tokens(std::uint32_t seed, int count, int max_distance) {
    std::vector<Token> tokens;
    std::uint32_t x = seed;
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same tokens on every run and
    // platform.
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (int i = 0; i < count; ++i) {
        if (next() % 3 != 0) {
            tokens.push_back(Literal{static_cast<unsigned char>(next() >> 24)});
        } else {
            const int length = 3 + static_cast<int>(next() % 254);
            // Short, long and the longest distances; symbols 0, 1, 2 and up.
            const int distances[] = {1, 2, 3, 4, 5, 100, 4096, max_distance / 2 + 1, max_distance};
            tokens.push_back(Match{length, distances[next() % 9]});
        }
    }
    // These lengths are the C symbols 475 to 503 to which c_wide gives 13 to 16 bits; adding them
    // here makes sure the longest codes are used whatever the seed yields.
    for (int length : {222, 229, 236, 243, 250}) tokens.push_back(Match{length, 7});
    // Both ends of the match symbols, 509 and 256, with the farthest and the nearest distance.
    tokens.push_back(Match{256, max_distance});
    tokens.push_back(Match{3, 1});
    return tokens;
}

struct MethodCase {
    int method;
    // `np` is the number of P symbols and `pbit` the width of the field that holds their count; 16
    // and 17 no longer fit in 4 bits.
    int np;
    int pbit;
    int max_distance;
};

// Found by GoogleTest through its name and argument type, to show the parameter in messages.
void PrintTo(const MethodCase& m, std::ostream* os) {
    *os << "-qz" << m.method << "-";
}

class StaticHuffman : public ::testing::TestWithParam<MethodCase> {};

TEST_P(StaticHuffman, LongCodesEverywhere) {
    const MethodCase m = GetParam();
    Block b{-1, t_chain(), c_wide(), p_chain(m.np), mixed_tokens(9, 3000, m.max_distance)};
    // Repeats the tables but with other tokens, so the decoder has to read a fresh head in
    // mid-stream and keep its dictionary across it.
    Block second{-1, t_chain(), c_wide(), p_chain(m.np), mixed_tokens(4, 500, m.max_distance)};
    const std::vector<Block> blocks = {b, second};
    const std::string expected = model(blocks);
    EXPECT_EQ(decode_stream(encode_blocks(blocks, m.pbit),
                            static_cast<std::uint32_t>(expected.size()), m.method),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Methods, StaticHuffman,
                         ::testing::Values(MethodCase{4, 14, 4, 4096}, MethodCase{5, 14, 4, 8192},
                                           MethodCase{6, 16, 5, 32768},
                                           MethodCase{7, 17, 5, 65536}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) {
                             // GoogleTest allows only letters, digits and underscores here, hence
                             // no hyphens as in PrintTo.
                             return "qz" + std::to_string(info.param.method);
                         });

TEST(StaticHuffmanBlock, SingleSymbolAlphabetsCostOnlyTheHead) {
    Block b;
    b.t.lone = 0;
    b.c.lone = 'A';
    b.p.lone = 0;
    b.tokens.assign(5, Literal{'A'});
    const std::string packed = encode_blocks({b}, 4);
    EXPECT_EQ(packed.size(), 7u); // 16 + 10 + 18 + 8 bits
    EXPECT_EQ(decode_stream(packed, 5, 5), "AAAAA");
}

TEST(StaticHuffmanBlock, SinglePositionSymbolStillReadsExtraBits) {
    Block b;
    // T: only the symbols 2 (long zero run) and 3 (length 1).
    b.t.lengths = {0, 0, 1, 1};
    b.c.lengths.assign(257, 0);
    b.c.lengths['x'] = 1;
    b.c.lengths[256] = 1; // a match of length 3
    b.p.lone = 3;         // distances 5 to 8, told by 2 extra bits
    // Positions 4, 7 and 5 send the extra bits 00, 11 and 01. A decoder that skipped them would
    // take them for C codes and lose its place.
    b.tokens = {Literal{'x'}, Literal{'x'}, Match{3, 5}, Match{3, 8}, Literal{'x'}, Match{3, 6}};
    const std::string expected = model({b});
    EXPECT_EQ(decode_stream(encode_blocks({b}, 4), static_cast<std::uint32_t>(expected.size()), 5),
              expected);
}

TEST(StaticHuffmanBlock, ZeroRunFieldFollowsThirdTLengthEvenWithCountThree) {
    Block b;
    // Without the field the C head would be read two bits early, giving symbol 122 >> 2 = 30
    // instead of 'z'.
    b.t.lengths = {1, 0, 1}; // count 3: the 2-bit field is still there
    b.c.lone = 'z';
    b.p.lone = 1;
    b.tokens = {Literal{'z'}, Literal{'z'}};
    BitWriter w;
    put_block(w, b, 4);
    // 16 + 5 + 3 * 3 + 2 + 18 + 8 bits.
    EXPECT_EQ(w.bit_count(), 58u);
    EXPECT_EQ(decode_stream(w.bytes(), 2, 5), "zz");
}

TEST(StaticHuffmanBlock, ZeroRunsOfEveryForm) {
    Block b;
    b.t = t_chain();
    // Runs of 1, 2, 3, 18, 19, 20 and 439 zero lengths between used symbols.
    b.c.lengths.assign(kiv::NC, 0);
    const int used[] = {0, 2, 5, 9, 28, 48, 69, 509};
    // A complete code: 2/4 + 2/8 + 4/16 = 1.
    const int lens[] = {2, 2, 3, 3, 4, 4, 4, 4};
    for (int k = 0; k < 8; ++k) b.c.lengths[static_cast<std::size_t>(used[k])] = lens[k];
    b.p.lone = 0;
    for (int s : used)
        if (s < 256) b.tokens.push_back(Literal{static_cast<unsigned char>(s)});
    b.tokens.push_back(Match{256, 1});
    const std::string expected = model({b});
    EXPECT_EQ(decode_stream(encode_blocks({b}, 4), static_cast<std::uint32_t>(expected.size()), 5),
              expected);
}

TEST(StaticHuffmanBlock, BlockSizeZeroHolds65536Codes) {
    Block first;
    first.size_field = 0;
    first.t.lone = 0;
    first.c.lone = 'A';
    first.p.lone = 0;
    // The tokens take no bits, so only the decoder's block count tells where the second head
    // begins. Taking size 0 for an empty block would bring the 'B's out first.
    first.tokens.assign(65536, Literal{'A'});
    Block second = first;
    second.size_field = -1;
    second.c.lone = 'B';
    second.tokens.assign(3, Literal{'B'});
    EXPECT_EQ(decode_stream(encode_blocks({first, second}, 5), 65539, 7),
              std::string(65536, 'A') + "BBB");
}

TEST(StaticHuffmanBlock, PositionValues) {
    // P symbol 0: distance 1; 1: 2; 2: 3 or 4; 16 ("-qz7-"): 32769 to 65536.
    struct Case {
        int distance;
        int symbol;
    };
    const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {32769, 16}, {65536, 16}};
    for (const Case& c : cases) {
        EXPECT_EQ(bit_length(static_cast<unsigned>(c.distance - 1)), c.symbol);
        Block b{-1, t_chain(), c_wide(), p_chain(17), {}};
        // Four literals go first, so near distances copy them: 2 repeats "cy", and 5 starts one
        // byte before the output and repeats " abcy". The two far distances give spaces only.
        b.tokens = {Literal{'a'}, Literal{'b'}, Literal{'c'}, Literal{'y'}, Match{10, c.distance}};
        const std::string expected = model({b});
        EXPECT_EQ(
            decode_stream(encode_blocks({b}, 5), static_cast<std::uint32_t>(expected.size()), 7),
            expected)
            << c.distance;
    }
}

// A lone symbol outside its alphabet and lengths above 16 must not take the
// decoder outside its tables; the entry just decodes to something.
TEST(StaticHuffmanBlock, DamagedHeadsStayInsideTables) {
    const std::string heads[] = {
        // block size, T count 0 + symbol 31, C count 0 + symbol 511, P count 0 + symbol 31
        [] {
            BitWriter w;
            w.put(16, 10);
            w.put(5, 0), w.put(5, 31);
            w.put(9, 0), w.put(9, 511);
            w.put(5, 0), w.put(5, 31);
            return w.bytes();
        }(),
        // T count 31, every length the longest unary form, then ones
        [] {
            BitWriter w;
            w.put(16, 0);
            w.put(5, 31);
            for (int i = 0; i < 40; ++i) w.put(16, 0xFFFF);
            return w.bytes();
        }(),
        std::string(300, '\xFF'),
        std::string(300, '\0'),
    };
    // The streams end long before 70000 bytes are decoded; whatever the decoder prints to stderr
    // is kept out of the test log. Nothing is expected of the output, only that each call returns.
    testing::internal::CaptureStderr();
    for (const std::string& head : heads)
        for (int method : {4, 7}) decode_stream(head, 70000, method);
    testing::internal::GetCapturedStderr();
}

} // namespace

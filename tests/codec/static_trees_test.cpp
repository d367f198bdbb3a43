// Built-in position codes, the "-qz1-" position coder and the "-qz3-"
// decoder with its block heads.
#include "codec/encoder.h"
#include "codec/static_trees.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/dynamic_huffman.h"
#include "codec/huffman.h"
#include "commands/decode_driver.h"
#include "common/crc.h"
#include "old_methods_test_support.h"

namespace {

using namespace kiv;
using kiv_test::BitWriter;
using kiv_test::InputStream;
using kiv_test::OutputStream;

// A decoder of the test's own.
class StaticTrees : public testing::Test, public Decoder {};

struct LengthRun {
    int first;
    int last;
    int length;
};

// The built-in codes by their lengths, and the canonical codes that follow.
const std::vector<LengthRun> row0_runs{{0, 0, 3},   {1, 3, 4},   {4, 11, 5},
                                       {12, 23, 6}, {24, 47, 7}, {48, 63, 8}};
// Both tables fill the code space exactly. For this row, 1/4 + 2/16 + 3/32 + 7/64 + 18/128 +
// 47/256 + 50/512 = 1, so a changed length needs others changed with it.
const std::vector<LengthRun> row1_runs{{0, 0, 2},   {1, 2, 4},   {3, 5, 5},   {6, 12, 6},
                                       {13, 30, 7}, {31, 77, 8}, {78, 127, 9}};

// Hands out codes in symbol order from a counter that holds each code left-aligned in 16 bits. In
// row 0, symbol 0 takes 000 and moves the counter to 0x2000, so symbol 1 reads 0010 and symbol 2,
// at 0x3000, reads 0011. This needs runs listed with rising lengths.
std::map<int, std::string> canonical_codes(const std::vector<LengthRun>& runs) {
    std::map<int, std::string> codes;
    std::uint32_t code = 0;
    for (const LengthRun& run : runs) {
        for (int s = run.first; s <= run.last; ++s) {
            std::string bits;
            for (int i = 0; i < run.length; ++i) bits += ((code >> (15 - i)) & 1) ? '1' : '0';
            codes[s] = bits;
            // A code of n bits covers 2^(16-n) of the 65536 possible 16-bit values, so the counter
            // steps past all that begin with it.
            code += 1u << (16 - run.length);
        }
    }
    // A smaller sum would leave bit patterns without a symbol, a larger one would make codes
    // overlap.
    EXPECT_EQ(code, 1u << 16) << "complete prefix code";
    return codes;
}

TEST_F(StaticTrees, ReadyMadeRowsGiveTheBuiltInCodes) {
    struct Case {
        int row;
        int symbols;
        const std::vector<LengthRun>* runs;
    };
    for (const Case& c : {Case{0, 64, &row0_runs}, Case{1, 128, &row1_runs}}) {
        ready_made(c.row, c.symbols);
        const auto codes = canonical_codes(*c.runs);
        for (int s = 0; s < c.symbols; ++s) {
            const std::string& bits = codes.at(s);
            EXPECT_EQ(pt_len[s], bits.size()) << "row " << c.row << " symbol " << s;
            // `pt_code` keeps codes left-aligned too: "0010" is 2, shifted by 12 to 0x2000.
            EXPECT_EQ(pt_code[s], std::stoul(bits, nullptr, 2) << (16 - bits.size()))
                << "row " << c.row << " symbol " << s;
        }
    }
    EXPECT_EQ(canonical_codes(row0_runs).at(1), "0010");
    EXPECT_EQ(canonical_codes(row0_runs).at(2), "0011");
}

TEST_F(StaticTrees, Qz1PositionsZeroAnd4095) {
    struct Case {
        std::uint16_t position;
        std::string bytes; // the code, six low bits, padding
    };
    // The explicit length 2 is needed because a plain literal would end at its first zero byte.
    // Position 4095 is 63 * 64 + 63: eight 1 bits for symbol 63, six more for the low part, then
    // two 0 bits of padding give FF FC.
    const std::vector<Case> cases{{0, std::string("\x00\x00", 2)},     // 000 000000
                                  {4095, std::string("\xFF\xFC", 2)}}; // 11111111 111111
    for (const Case& c : cases) {
        VectorSink out;
        // Qualified, because the unqualified name means the test helper's writer here.
        kiv::BitWriter writer;
        writer.start(out, 100);
        AdaptiveCoder coder;
        coder.start(writer);
        coder.encode_p(c.position);
        coder.end();
        writer.flush();
        EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), c.bytes) << c.position;

        // The expected bytes go to the decoder, not the encoder's output, so each side is checked
        // against the same constant.
        InputStream in(c.bytes);
        in.attach_for_reading(*this);
        decode_start_fix();
        EXPECT_EQ(decode_p_st0(), c.position);
    }
}

// "-qz3-" block heads.
void put_char_lengths(BitWriter& bits, const std::map<int, int>& lengths) {
    // Writes the lengths of all 286 character symbols: a 0 bit for an unused one, otherwise a 1
    // bit and the length less 1 in four bits. Length 2 becomes 1 0001.
    for (int i = 0; i < 286; ++i) {
        const auto it = lengths.find(i);
        if (it == lengths.end()) {
            bits.put(1, 0);
        } else {
            bits.put(1, 1);
            bits.put(4, it->second - 1);
        }
    }
}

// 'A' is 0, match length 3 (256) is 10, the escape 285 is 11.
const std::map<int, int> small_char_code{{'A', 1}, {256, 2}, {285, 2}};

TEST_F(StaticTrees, Qz3BuiltInPositionCodeReachesSymbolsPast77ThroughTheTree) {
    const auto codes = canonical_codes(row1_runs);
    // 77 is the last symbol with an 8-bit code and 78 the first with 9 bits, so the list covers
    // both sides of that border and both ends of the alphabet.
    const std::vector<int> symbols{0, 12, 77, 78, 100, 127};
    BitWriter bits;
    // A block opens with a 16-bit count of its character codes; position codes are not counted, so
    // six matches make 6.
    bits.put(16, static_cast<std::uint32_t>(symbols.size()));
    put_char_lengths(bits, small_char_code);
    bits.put(1, 0); // built-in position code
    for (int s : symbols) {
        bits.put_bits("10");
        bits.put_bits(codes.at(s).c_str());
        bits.put(6, static_cast<std::uint32_t>(s % 64));
    }
    // Reading this byte back at the end proves that the codes before it took exactly their own
    // bits.
    bits.put(8, 0x5A);
    InputStream in(bits.bytes());
    in.attach_for_reading(*this);
    decode_start_st0();
    for (int s : symbols) {
        ASSERT_EQ(decode_c_st0(), 256);
        // The symbol supplies the high part and six plain bits the low part: symbol 100 with low
        // bits 36 gives 6436.
        EXPECT_EQ(decode_p_st0(), s * 64 + s % 64) << "symbol " << s;
    }
    EXPECT_EQ(getbits(8), 0x5A);
    EXPECT_EQ(pt_len[78], 9);
}

TEST_F(StaticTrees, Qz3EscapeAndLiterals) {
    BitWriter bits;
    bits.put(16, 4);
    put_char_lengths(bits, small_char_code);
    bits.put(1, 0);
    // After the escape come eight bits that are added to 285, so 0, 224 and 255 give 285, 509 and
    // 540. A match code is its length plus 253, which makes 509 a length of 256.
    bits.put_bits("11");
    bits.put(8, 0);     // 285
    bits.put_bits("0"); // 'A'
    bits.put_bits("11");
    bits.put(8, 224); // 509, a match of 256
    bits.put_bits("11");
    bits.put(8, 255);
    InputStream in(bits.bytes());
    in.attach_for_reading(*this);
    decode_start_st0();
    EXPECT_EQ(decode_c_st0(), 285);
    EXPECT_EQ(decode_c_st0(), 'A');
    EXPECT_EQ(decode_c_st0(), 509);
    EXPECT_EQ(decode_c_st0(), 540);
}

// Unlike character lengths, position lengths have no flag bit and are not reduced by 1: all 128
// are sent as four bits, with 0 for an unused symbol.
TEST_F(StaticTrees, Qz3SentPositionLengthsArePlainFourBitValues) {
    BitWriter bits;
    bits.put(16, 3);
    put_char_lengths(bits, small_char_code);
    bits.put(1, 1);
    // Symbol 0: 1 bit (0), 1: 2 bits (10), 127: 2 bits (11); the rest 0.
    for (int i = 0; i < 128; ++i) bits.put(4, i == 0 ? 1 : (i == 1 || i == 127) ? 2 : 0);
    for (const char* code : {"0", "10", "11"}) {
        bits.put_bits("10");
        bits.put_bits(code);
        bits.put(6, 9);
    }
    InputStream in(bits.bytes());
    in.attach_for_reading(*this);
    decode_start_st0();
    for (int s : {0, 1, 127}) {
        ASSERT_EQ(decode_c_st0(), 256);
        // The last symbol, 127, gives 127 * 64 + 9 = 8137.
        EXPECT_EQ(decode_p_st0(), s * 64 + 9);
    }
}

// Three codes of one bit cannot exist in a prefix code, so this start is free to serve as a mark.
// The remaining lengths are then left out and one 9-bit symbol number follows.
TEST_F(StaticTrees, Qz3LengthsOneOneOneAnnounceASingleSymbol) {
    BitWriter bits;
    bits.put(16, 3);
    bits.put_bits("10000"); // symbol 0: length 1
    bits.put_bits("10000"); // symbol 1: length 1
    bits.put_bits("10000"); // symbol 2: length 1, so 9 bits follow
    bits.put(9, 255);       // the lone symbol
    bits.put(1, 1);         // position lengths follow
    bits.put(4, 1);
    bits.put(4, 1);
    bits.put(4, 1);
    bits.put(9, 100); // the lone position symbol
    bits.put(6, 7);   // low bits of the first match: codes take no bits
    bits.put(6, 8);
    InputStream in(bits.bytes());
    in.attach_for_reading(*this);
    decode_start_st0();
    EXPECT_EQ(decode_c_st0(), 255);
    EXPECT_EQ(decode_c_st0(), 255);

    // A second block whose lone character is 256, a match, so that positions are read as well.
    // Only the six low bits of each position come from the stream: 100 * 64 + 7 = 6407, then 6408.
    BitWriter match_block;
    match_block.put(16, 2);
    for (int i = 0; i < 3; ++i) match_block.put_bits("10000");
    match_block.put(9, 256);
    match_block.put(1, 1);
    for (int i = 0; i < 3; ++i) match_block.put(4, 1);
    match_block.put(9, 100);
    match_block.put(6, 7);
    match_block.put(6, 8);
    InputStream matches(match_block.bytes());
    matches.attach_for_reading(*this);
    decode_start_st0();
    for (std::uint16_t low : {7, 8}) {
        EXPECT_EQ(decode_c_st0(), 256);
        EXPECT_EQ(decode_p_st0(), 100 * 64 + low);
    }
}

TEST_F(StaticTrees, Qz3BlockCounterStartsAfreshWithEachEntry) {
    BitWriter first;
    first.put(16, 5); // five codes, of which only one is read
    put_char_lengths(first, small_char_code);
    first.put(1, 0);
    first.put_bits("0");
    InputStream a(first.bytes());
    a.attach_for_reading(*this);
    decode_start_st0();
    EXPECT_EQ(decode_c_st0(), 'A');

    BitWriter second;
    second.put(16, 1);
    // With one bit each, 'x' is 0 and 'y' is 1. In the first entry's code a 1 bit would begin a
    // match or the escape, so old tables could not give 'y'.
    put_char_lengths(second, {{'x', 1}, {'y', 1}});
    second.put(1, 0);
    second.put_bits("1");
    InputStream b(second.bytes());
    b.attach_for_reading(*this);
    // Four codes of the first entry are still unread at this point. If their count survived the
    // start, the head of the second block would be taken for code bits.
    decode_start_st0();
    EXPECT_EQ(decode_c_st0(), 'y');
}

TEST_F(StaticTrees, DamagedQz3HeadsStayInsideTheTables) {
    // Lone symbols beyond both alphabets, then random heads and codes.
    BitWriter lone;
    lone.put(16, 0);
    for (int i = 0; i < 3; ++i) lone.put_bits("10000");
    // 511 is the largest 9-bit number, past the 286 characters and the 128 positions.
    lone.put(9, 511);
    lone.put(1, 1);
    for (int i = 0; i < 3; ++i) lone.put(4, 1);
    lone.put(9, 511);
    InputStream in(lone.bytes());
    in.attach_for_reading(*this);
    decode_start_st0();
    for (int i = 0; i < 100; ++i) {
        // The bounds are the largest legal results plus one: 285 + 255 + 1 = 541 and 128 * 64 =
        // 8192.
        EXPECT_LT(decode_c_st0(), 541);
        EXPECT_LT(decode_p_st0(), 8192);
    }

    std::mt19937 random(9);
    for (int trial = 0; trial < 200; ++trial) {
        std::string noise(400, '\0');
        for (char& ch : noise) ch = static_cast<char>(random());
        // This clears the high byte of the first block's count, which limits it to 255.
        noise[0] = 0; // short blocks, so that many heads are read
        InputStream damaged(noise);
        damaged.attach_for_reading(*this);
        decode_start_st0();
        for (int i = 0; i < 2000; ++i) {
            const unsigned c = decode_c_st0();
            ASSERT_LT(c, 541u);
            // Codes from 256 up are matches, so a position is read after them as a real decoding
            // loop would do.
            if (c >= 256) {
                ASSERT_LT(decode_p_st0(), 8192u);
            }
        }
    }
}

TEST_F(StaticTrees, Qz3FixtureEntriesDecodeToTheExpectedBytes) {
    // The CRC table has to be filled before decoding, since the returned CRC is compared below.
    make_crctable();
    const auto entries = kiv_test::fixture_entries("method03");
    // Without this check an empty fixture list would let the loop pass with nothing tested.
    ASSERT_FALSE(entries.empty());
    for (const auto& entry : entries) {
        InputStream in(entry.packed);
        OutputStream out;
        const std::uint16_t result =
            decode_lzhuf(in.file(), out.file(), static_cast<std::int32_t>(entry.original_size),
                         static_cast<std::int32_t>(entry.packed.size()), "entry",
                         entry.method_number, DecodeOptions{.quiet = 1});
        EXPECT_EQ(out.contents(), entry.expected) << entry.name;
        EXPECT_EQ(result, entry.crc) << entry.name;
    }
}

} // namespace

// Whole entries: the encoder's output decodes back to its input, and the
// blocks' edge cases come out bit for bit as the format has them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/encoder.h"
#include "encode_test_support.h"

namespace {

struct RoundTripCase {
    const char* what;
    std::string input;
    bool lift_cap; // incompressible: let the output grow past the input
};

TEST(EncodeRoundTrip, DecodesBackToTheInput) {
    std::string periodic;
    while (periodic.size() < 1000000) periodic += "abc";
    std::string long_input = kiv_test::copies(3000000, 21, 70000);
    long_input += kiv_test::words(1500000, 22);
    const std::vector<RoundTripCase> cases = {
        {"text", kiv_test::words(300000, 23), false},
        {"binary", kiv_test::copies(500000, 24, 40000), false},
        {"long, several slides", long_input, false},
        {"one repeated byte", std::string(1000000, 'a'), false},
        {"periodic", periodic, false},
        {"random", kiv_test::random_bytes(200000, 25), true},
        {"short", "hello, hello, hello world", false},
    };
    for (int method : {1, 5, 6, 7}) {
        for (const RoundTripCase& c : cases) {
            const auto cap = static_cast<std::uint32_t>(c.lift_cap ? 2 * c.input.size() : 0);
            const kiv_test::Encoded e = kiv_test::encode_bytes(method, c.input, cap);
            ASSERT_EQ(e.unpackable, 0) << c.what << " method " << method;
            EXPECT_EQ(e.plain_size, c.input.size());
            EXPECT_EQ(e.coded_size, e.packed.size());
            EXPECT_EQ(e.crc,
                      kiv::update_crc(0, reinterpret_cast<const unsigned char*>(c.input.data()),
                                      c.input.size()));
            if (!c.lift_cap && c.input.size() > 1000) {
                EXPECT_LT(e.packed.size(), c.input.size()) << c.what;
            }
            EXPECT_TRUE(kiv_test::decode_bytes(method, e.packed, c.input.size()) == c.input)
                << c.what << " method " << method;
        }
    }
}

TEST(EncodeBlocks, SingleLiteralBlock) {
    // Block size 1; T table: count 0, symbol 0; C table: count 0, symbol
    // 'A'; P table: count 0, symbol 0; the literal's code takes no bits.
    const std::string expected("\x00\x01\x00\x00\x04\x10\x00", 7);
    EXPECT_TRUE(kiv_test::encode_bytes(5, "A", 100).packed == expected);
    // A compressed form exactly as large as the cap is written whole.
    const kiv_test::Encoded exact = kiv_test::encode_bytes(5, "A", 7);
    EXPECT_TRUE(exact.packed == expected);
    EXPECT_EQ(exact.unpackable, 0);
}

TEST(EncodeBlocks, OutputStopsAtTheCap) {
    const kiv_test::Encoded one = kiv_test::encode_bytes(5, "A");
    EXPECT_EQ(one.unpackable, 1);
    EXPECT_EQ(one.coded_size, 1u);
    EXPECT_EQ(one.packed.size(), 1u);

    // With the cap at half the input, random data stop part-way: the
    // bytes read so far are reported (the window runs ahead of the coder by
    // at most 64 KiB and 256 bytes).
    const std::string noise = kiv_test::random_bytes(1000000, 31);
    const kiv_test::Encoded e = kiv_test::encode_bytes(7, noise, 500000);
    EXPECT_EQ(e.unpackable, 1);
    EXPECT_EQ(e.coded_size, 500000u);
    EXPECT_EQ(e.packed.size(), 500000u);
    EXPECT_GT(e.plain_size, 500000u);
    EXPECT_LT(e.plain_size, 500000u + 65536 + 256 + 65536);
}

TEST(EncodeBlocks, EmptyInput) {
    const kiv_test::Encoded e = kiv_test::encode_bytes(7, "", 0);
    EXPECT_EQ(e.plain_size, 0u);
    EXPECT_TRUE(e.packed.empty());
}

// Drives the block coder with literals whose symbol gaps make C length
// zero runs of every coded form (1, 2, 3, 18, 19, 20 and a long one), with
// matches of every P symbol, and several blocks.
TEST(EncodeBlocks, ZeroRunsAndPositionsRoundTrip) {
    const std::vector<int> symbols = {0, 20, 41, 43, 46, 50, 69, 200, 255};
    std::string input;
    for (int round = 0; round < 4000; ++round) {
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            for (std::size_t k = 0; k <= (i * round) % 5; ++k)
                input += static_cast<char>(symbols[(i + round) % symbols.size()]);
        }
    }
    std::vector<kiv_test::Code> codes;
    for (unsigned char c : input) codes.push_back(kiv_test::lit(c));
    // Matches of distances 1, 2, 3, 4..7, ..., 32768..65535 and lengths
    // 3 to 256, copying what is already there.
    std::string expected = input;
    for (int round = 0; round < 600; ++round) {
        const int bits = round % 17;
        const std::size_t distance =
            bits == 0 ? 1 : (1u << (bits - 1)) + (round * 7919) % (1u << (bits - 1));
        const int length = 3 + (round * 31) % 254;
        codes.push_back(kiv_test::match(length, static_cast<int>(distance)));
        for (int k = 0; k < length; ++k) expected += expected[expected.size() - distance];
        codes.push_back(kiv_test::lit(static_cast<unsigned char>(round)));
        expected += static_cast<char>(round);
    }
    ASSERT_EQ(kiv_test::expand(codes), expected);

    kiv::VectorSink out;
    kiv::BitWriter writer;
    writer.start(out, static_cast<std::uint32_t>(expected.size()));
    kiv::BlockCoder coder;
    coder.start(writer, 16);
    for (const kiv_test::Code& c : codes) coder.output(c.code, c.position);
    coder.end();
    writer.flush();
    const std::string packed(out.bytes().begin(), out.bytes().end());
    ASSERT_FALSE(writer.full());
    EXPECT_TRUE(kiv_test::decode_bytes(7, packed, expected.size()) == expected);
}

// Literal frequencies that grow as the Fibonacci numbers make a Huffman tree
// deeper than 16 levels: the block coder enforces the limit, counts the
// code for its caller and writes nothing itself; the block still decodes.
TEST(BlockCoderRoundTrip, OverlongCodeCountedNotPrinted) {
    std::vector<int> weights = {1, 1};
    while (weights.size() < 20)
        weights.push_back(weights[weights.size() - 1] + weights[weights.size() - 2]);
    std::string expected;
    for (std::size_t symbol = 0; symbol < weights.size(); ++symbol)
        expected.append(static_cast<std::size_t>(weights[symbol]), static_cast<char>('A' + symbol));

    kiv::VectorSink out;
    kiv::BitWriter writer;
    writer.start(out, static_cast<std::uint32_t>(expected.size()));
    kiv::BlockCoder coder;
    testing::internal::CaptureStderr();
    coder.start(writer, 13);
    for (const char c : expected) coder.output(static_cast<unsigned char>(c), 0);
    coder.end();
    writer.flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(coder.overlong_codes(), 1u);
    const std::string packed(out.bytes().begin(), out.bytes().end());
    ASSERT_FALSE(writer.full());
    EXPECT_TRUE(kiv_test::decode_bytes(5, packed, expected.size()) == expected);
}

} // namespace

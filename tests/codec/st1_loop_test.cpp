// The dictionary loop of "-qz4-" to "-qz7-" keeps the bit reader in locals
// and resolves codes through its own joined tables; it must produce exactly
// what the coder functions decode_c_st1 and decode_p_st1 give, code for
// code, on sound and on damaged streams, and take no byte beyond the entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/huffman.h"
#include "commands/decode_driver.h"
#include "decode_test_support.h"
#include "encode_test_support.h"
#include "harness.h"
#include "st1_reference.h"

namespace {

using namespace kiv_decode_test;

constexpr int dictionary_bits_of(int method) {
    return method == 4 ? 12 : method == 5 ? 13 : method == 6 ? 15 : 16;
}

std::string decode_by_codes(const std::string& packed, std::uint32_t plain, int method) {
    TempInput in(packed);
    return kiv_test::decode_st1_by_codes(in.get(), static_cast<std::uint32_t>(packed.size()), plain,
                                         dictionary_bits_of(method));
}

struct LoopResult {
    std::string output;
    long taken = 0;            // bytes read from the archive stream
    std::uint32_t untaken = 0; // `compsize` afterwards
};

// Decodes `packed` followed by bytes of a next entry that must stay unread.
LoopResult decode_by_loop(const std::string& packed, std::uint32_t plain, int method) {
    TempInput in(packed + std::string(64, '\x5A'));
    TempOutput out;
    const kiv::DecodeResult r = kiv::decode_entry(
        in.get(), out.get(), static_cast<std::int32_t>(plain),
        static_cast<std::int32_t>(packed.size()), "entry", method, kiv::DecodeOptions{.quiet = 1});
    return {out.contents(), std::ftell(in.get()), r.untaken};
}

void expect_same_as_codes(const std::string& packed, std::uint32_t plain, int method) {
    const std::string expected = decode_by_codes(packed, plain, method);
    const LoopResult got = decode_by_loop(packed, plain, method);
    ASSERT_EQ(got.output.size(), expected.size()) << "method " << method;
    EXPECT_TRUE(got.output == expected) << "method " << method;
    EXPECT_EQ(static_cast<std::uint64_t>(got.taken) + got.untaken, packed.size());
}

class St1Loop : public ::testing::Test {
  protected:
    void SetUp() override { reset_codec_options(); }
    void TearDown() override { reset_codec_options(); }
};

// Encoder output of several kinds: long runs of literals with long codes,
// text, and matches of every length and distance, each long enough for
// several blocks, ring turns and input buffer refills.
TEST_F(St1Loop, SoundStreamsDecodeAsByCodes) {
    const std::vector<std::string> inputs = {
        kiv_test::random_bytes(200000, 1, 200),
        kiv_test::words(300000, 2),
        kiv_test::copies(300000, 3, 65536),
        kiv_test::random_bytes(100000, 4, 3) + kiv_test::copies(100000, 5, 300),
    };
    for (const int method : {5, 6, 7}) {
        for (const std::string& input : inputs) {
            const kiv_test::Encoded encoded = kiv_test::encode_bytes(method, input);
            ASSERT_EQ(encoded.unpackable, 0);
            reset_codec_options();
            const LoopResult got = decode_by_loop(encoded.packed, encoded.plain_size, method);
            EXPECT_TRUE(got.output == input) << "method " << method;
            expect_same_as_codes(encoded.packed, encoded.plain_size, method);
        }
    }
}

// Damaged streams: stray bit flips in a sound stream, and bytes that were
// never a stream. Tables go bad, walks run out of code bits, matches run
// past the end; both decoders must still agree.
TEST_F(St1Loop, DamagedStreamsDecodeAsByCodes) {
    const std::string input = kiv_test::words(40000, 7) + kiv_test::random_bytes(20000, 8);
    const kiv_test::Encoded encoded = kiv_test::encode_bytes(7, input);
    std::mt19937 gen(11);
    for (int round = 0; round < 24; ++round) {
        std::string packed = encoded.packed;
        if (round % 3 == 2) {
            packed = kiv_test::random_bytes(1 + gen() % 3000, static_cast<std::uint32_t>(round));
        } else {
            for (int flips = 1 + round % 4; flips > 0; --flips)
                packed[gen() % packed.size()] ^= static_cast<char>(1u << gen() % 8);
        }
        const int method = 4 + round % 4;
        const std::uint32_t plain = round % 2 == 0 ? encoded.plain_size : 1 + gen() % 70000;
        reset_codec_options();
        expect_same_as_codes(packed, plain, method);
    }
}

// Output leaves through fwrite_crc in blocks of 256 KiB (whatever the
// dictionary) and a last part; the CRC covers every byte.
TEST_F(St1Loop, OutputLeavesInWholeDictionaries) {
    struct Case {
        int method;
        std::size_t size;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {5, 8192, {8192}},   {5, 20000, {20000}},   {6, 32769, {32769}},
        {7, 65535, {65535}}, {5, 262144, {262144}}, {7, 600000, {262144, 262144, 75712}},
    };
    for (const Case& c : cases) {
        const std::string input = kiv_test::words(c.size, 13);
        const kiv_test::Encoded encoded = kiv_test::encode_bytes(c.method, input);
        reset_codec_options();
        TempInput in(encoded.packed);
        WriteRecorder out;
        const std::uint16_t crc =
            kiv::decode_lzhuf(in.get(), out.get(), static_cast<std::int32_t>(c.size),
                              static_cast<std::int32_t>(encoded.packed.size()), "entry", c.method,
                              kiv::DecodeOptions{.quiet = 1});
        EXPECT_EQ(out.writes, c.writes) << c.size;
        EXPECT_TRUE(out.data == input) << c.size;
        EXPECT_EQ(crc, encoded.crc) << c.size;
    }
}

// Streams shorter than the data they claim: the loop reads the entry's
// bytes, then endless 0 bits, and never the next entry's.
TEST_F(St1Loop, TruncatedStreamsRunOnZeroBits) {
    const std::string input = kiv_test::copies(50000, 9, 8000);
    const kiv_test::Encoded encoded = kiv_test::encode_bytes(5, input);
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9},
                                   encoded.packed.size() / 2, encoded.packed.size() - 1}) {
        reset_codec_options();
        expect_same_as_codes(encoded.packed.substr(0, keep), encoded.plain_size, 5);
    }
}

// A block whose P lengths have no code of 8 bits or fewer leaves the P
// table holding the T table's cells; following them builds a node whose
// right child is itself, and a P code then walks that loop until the walk
// gives up. Both decoders must take such a walk as position symbol 0 with no
// bits beyond the table's index.
TEST_F(St1Loop, WalkThatGivesUpTakesNoFurtherBits) {
    const std::string packed =
        kiv_test::read_file(kiv_test::fixture("streams/p_walk_self_loop.qz5"));
    ASSERT_EQ(packed.size(), 20u);
    EXPECT_EQ(decode_by_codes(packed, 13, 5), "AAAAABBBBBBBB");
    reset_codec_options();
    expect_same_as_codes(packed, 13, 5);
}

} // namespace

// The decoding driver: the dictionary loop, its output blocks, the progress
// line and the dictionary of each method.
#include "codec/decode.h"
#include "commands/decode_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "codec/crcio.h"
#include "common/crc.h"
#include "decode_test_support.h"

namespace {

using namespace kiv_decode_test;

class DecodeDriver : public ::testing::Test {
  protected:
    void SetUp() override { reset_codec_options(); }
    void TearDown() override { reset_codec_options(); }
};

void lzs_literal(BitWriter& w, unsigned char c) {
    w.put(1, 1);
    w.put(8, c);
}
// A "-lzs-" match `distance` bytes back from output position `at`.
void lzs_match_back(BitWriter& w, unsigned at, unsigned distance, unsigned length) {
    w.put(1, 0);
    w.put(11, (at - distance - 17) & 2047);
    w.put(4, length - 2);
}

// A "-qz5-" block whose every code is the C symbol `symbol` and whose every
// position is P symbol 0 (distance 1).
std::string lone_block(unsigned codes, unsigned symbol) {
    BitWriter w;
    w.put(16, codes);
    w.put(5, 0), w.put(5, 0);
    w.put(9, 0), w.put(9, symbol);
    w.put(4, 0), w.put(4, 0);
    return w.bytes();
}

std::string decode_entry(const std::string& packed, std::uint32_t plain, int method,
                         std::uint16_t* crc_out = nullptr,
                         const kiv::DecodeOptions& options = kiv::DecodeOptions{.quiet = 1}) {
    TempInput in(packed);
    TempOutput out;
    const std::uint16_t crc =
        kiv::decode_lzhuf(in.get(), out.get(), static_cast<std::int32_t>(plain),
                          static_cast<std::int32_t>(packed.size()), "entry", method, options);
    if (crc_out != nullptr) *crc_out = crc;
    return out.contents();
}

TEST_F(DecodeDriver, FirstMatchCopiesInitialSpaces) {
    EXPECT_EQ(decode_entry(lone_block(1, 263), 10, 5), std::string(10, ' '));
    // The highest static Huffman code: a match of 256.
    EXPECT_EQ(decode_entry(lone_block(1, 509), 256, 5), std::string(256, ' '));
}

TEST_F(DecodeDriver, OverlappingMatchesRepeatPatterns) {
    BitWriter w;
    lzs_literal(w, 'a');
    lzs_literal(w, 'b');
    lzs_match_back(w, 2, 2, 17);  // distance 2 < length
    lzs_match_back(w, 19, 1, 5);  // distance 1: a run
    lzs_match_back(w, 24, 24, 4); // the very start again
    EXPECT_EQ(decode_entry(w.bytes(), 28, 8),
              "ab" + std::string("abababababababababa").substr(0, 17) + "aaaaa" + "abab");
}

// Output leaves in whole-dictionary blocks plus the final part.
TEST_F(DecodeDriver, WritesWholeDictionaryBlocks) {
    struct Case {
        unsigned size;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {{2048, {2048}}, {2049, {2048, 1}}, {5000, {2048, 2048, 904}}, {7, {7}}};
    for (const Case& c : cases) {
        BitWriter w;
        std::string expected;
        for (unsigned i = 0; i < c.size; ++i) {
            const auto b = static_cast<unsigned char>(i * 7 + i / 256);
            lzs_literal(w, b);
            expected.push_back(static_cast<char>(b));
        }
        const std::string packed = w.bytes();
        TempInput in(packed);
        WriteRecorder out;
        kiv::decode_lzhuf(in.get(), out.get(), static_cast<std::int32_t>(c.size),
                          static_cast<std::int32_t>(packed.size()), "entry", 8,
                          kiv::DecodeOptions{.quiet = 1});
        EXPECT_EQ(out.writes, c.writes) << c.size;
        EXPECT_EQ(out.data, expected);
    }
}

TEST_F(DecodeDriver, MatchAcrossRingEnd) {
    BitWriter w;
    std::string expected;
    for (unsigned i = 0; i < 2040; ++i) {
        lzs_literal(w, static_cast<unsigned char>('a' + i % 26));
        expected.push_back(static_cast<char>('a' + i % 26));
    }
    lzs_match_back(w, 2040, 2040, 17);
    expected += expected.substr(0, 17);
    lzs_match_back(w, 2057, 30, 17);
    expected += expected.substr(2057 - 30, 17);
    TempInput in(w.bytes());
    WriteRecorder out;
    kiv::decode_lzhuf(in.get(), out.get(), static_cast<std::int32_t>(expected.size()),
                      static_cast<std::int32_t>(w.bytes().size()), "entry", 8,
                      kiv::DecodeOptions{.quiet = 1});
    EXPECT_EQ(out.data, expected);
    EXPECT_EQ(out.writes, (std::vector<std::size_t>{2048, expected.size() - 2048}));
}

// A damaged stream may end with a match past the recorded size: the whole
// match is produced, and the CRC no longer fits.
TEST_F(DecodeDriver, LastMatchMayOvershoot) {
    BitWriter w;
    lzs_literal(w, 'a');
    lzs_match_back(w, 1, 1, 17);
    EXPECT_EQ(decode_entry(w.bytes(), 3, 8), std::string(18, 'a'));
}

TEST_F(DecodeDriver, ProgressLines) {
    struct Case {
        int method;
        int verify;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, "\rentry\t- Melting  :  .\rentry\t- Melting  :  o\rentry\t- Melted  \n"},
        {10, 1, "\rentry\t- Testing  :  .\rentry\t- Testing  :  o\rentry\t- Tested  \n"},
    };
    for (const Case& c : cases) {
        StdoutCapture capture;
        std::uint16_t crc = 0;
        const std::string out =
            decode_entry("hello", 5, c.method, &crc, {.verify_mode = c.verify != 0});
        EXPECT_EQ(capture.finish(), c.expected);
        EXPECT_EQ(out, c.verify ? "" : "hello");
        EXPECT_EQ(crc, kiv::update_crc(0, bytes_of("hello"), 5));
    }
}

// Mark sizes: multiples of 2048 for stored entries, of the dictionary size
// for the others.
TEST_F(DecodeDriver, MarkSizeFollowsMethod) {
    struct Case {
        int method;
        std::uint32_t size;
        std::int32_t mark;
    };
    // The name "entry" leaves room for 59 marks.
    const Case cases[] = {
        {0, 100000, 2048}, {10, 200000, 4096}, {7, 100000, 65536}, {5, 1000000, 3 * 8192}};
    for (const Case& c : cases) {
        const std::string packed = c.method == 0 || c.method == 10
                                       ? std::string(c.size, 'x')
                                       : lone_block((c.size + 255) / 256, 509); // 256 bytes a code
        StdoutCapture capture;
        decode_entry(packed, c.size, c.method, nullptr, kiv::DecodeOptions{});
        const std::string line = capture.finish();
        const auto marks = static_cast<std::size_t>((c.size + c.mark - 1) / c.mark);
        EXPECT_NE(line.find(":  " + std::string(marks, '.') + "\r"), std::string::npos)
            << c.method << " " << c.size;
        EXPECT_NE(line.find(std::string(marks, 'o')), std::string::npos);
    }
}

TEST_F(DecodeDriver, DictionarySizePerMethod) {
    const int bits[] = {12, 13, 13, 12, 13, 15, 16, 11, 12};
    for (int method = 1; method <= 9; ++method) {
        TempInput in("");
        TempOutput out;
        EXPECT_EQ(kiv::decode_entry(in.get(), out.get(), 0, 0, "entry", method,
                                    kiv::DecodeOptions{.quiet = 1})
                      .dict_bits,
                  bits[method - 1])
            << method;
    }
}

// An entry whose text output ends with a Shift_JIS lead byte leaves nothing
// pending for the next entry.
TEST_F(DecodeDriver, StartEmptiesPendingOutputLeadByte) {
    const kiv::DecodeOptions text{.quiet = 1, .text_mode = true, .euc_mode = true};
    BitWriter lead;
    lzs_literal(lead, 0x82);
    EXPECT_EQ(decode_entry(lead.bytes(), 1, 8, nullptr, text), "");
    EXPECT_EQ(decode_entry(lone_block(3, 'A'), 3, 5, nullptr, text), "AAA");
}

// A block head whose code lengths are no prefix code is reported where it
// is read, and decoding goes on.
TEST_F(DecodeDriver, BadTableIsReported) {
    BitWriter w;
    w.put(16, 1);
    w.put(5, 0), w.put(5, 3); // one T symbol, 3: a C length of 1
    w.put(9, 1);              // one C length: symbol 0 alone, of length 1
    w.put(4, 0), w.put(4, 0);
    w.put(1, 0);
    errno = 0;
    testing::internal::CaptureStderr();
    const std::string decoded = decode_entry(w.bytes(), 1, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kiv: Error: make_table() Bad table (5)\n\n");
    EXPECT_EQ(decoded, std::string(1, '\0'));
}

// Each entry starts from a clean state: a second decoding of the same bytes
// gives the same result and CRC.
TEST_F(DecodeDriver, EntriesDoNotInfluenceEachOther) {
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    const std::string a = decode_entry(lone_block(3, 'q'), 3, 7, &first);
    decode_entry(std::string(50, '\xA7'), 9999, 5);
    const std::string b = decode_entry(lone_block(3, 'q'), 3, 7, &second);
    EXPECT_EQ(a, "qqq");
    EXPECT_EQ(b, "qqq");
    EXPECT_EQ(first, second);
}

} // namespace

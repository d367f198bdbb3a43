// Plain LZSS streams: "-lzs-" (flag bits) and "-lz5-" (flag bytes and the
// initial ring).

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "codec/codec.h"
#include "codec/crcio.h"
#include "codec/decode.h"
#include "commands/decode_driver.h"
#include "decode_test_support.h"

namespace {

using namespace kiv_decode_test;

std::string decode_entry(const std::string& packed, std::uint32_t plain, int method,
                         const kiv::DecodeOptions& options = kiv::DecodeOptions{.quiet = 1}) {
    TempInput in(packed);
    TempOutput out;
    kiv::decode_lzhuf(in.get(), out.get(), static_cast<std::int32_t>(plain),
                      static_cast<std::int32_t>(packed.size()), "lz", method, options);
    return out.contents();
}

class PlainLzss : public ::testing::Test {
  protected:
    void SetUp() override { reset_codec_options(); }
    void TearDown() override { reset_codec_options(); }
};

void lzs_literal(BitWriter& w, unsigned char c) {
    w.put(1, 1);
    w.put(8, c);
}
void lzs_match(BitWriter& w, unsigned position_field, unsigned length) {
    w.put(1, 0);
    w.put(11, position_field);
    w.put(4, length - 2);
}

TEST_F(PlainLzss, LzsMatchAtRingStartReadsInitialSpaces) {
    BitWriter w;
    lzs_match(w, 2030, 2); // ring position 2047; code 256 is a length of 2
    EXPECT_EQ(decode_entry(w.bytes(), 2, 8), "  ");
}

TEST_F(PlainLzss, LzsPositionFieldIsRingPositionLess17) {
    BitWriter w;
    for (char c : std::string("abc")) lzs_literal(w, static_cast<unsigned char>(c));
    lzs_match(w, 2032, 3); // ring position 1, overlapping its own output
    lzs_match(w, 0, 17);   // ring position 17: spaces not yet overwritten
    EXPECT_EQ(decode_entry(w.bytes(), 23, 8), "abcbcb" + std::string(17, ' '));
}

void lz5_literals(std::string& s, const std::string& text) {
    s += text;
}

TEST_F(PlainLzss, Lz5InitialRingRegions) {
    // Each case: one match at the start, from ring position b1 + (b2 >> 4) * 256 + 18.
    struct Case {
        unsigned char b1, b2;
        std::string expected;
    };
    std::string ascending, descending;
    for (int i = 0; i < 18; ++i) ascending.push_back(static_cast<char>(i));
    for (int i = 255; i > 237; --i) descending.push_back(static_cast<char>(i));
    const Case cases[] = {
        {0x00, 0x0F, std::string(13, '\0') + std::string(5, '\x01')},   // runs of 13 from 18
        {0xEC, 0xCF, std::string(7, '\xFE') + std::string(11, '\xFF')}, // 3326: the last runs
        {0x00, 0xDF, ascending},                                        // 3346
        {0x00, 0xEF, descending},                                       // 3602
        {0x00, 0xFF, std::string(18, '\0')},                            // 3858
        {0x80, 0xF0, "   "},                                            // 3986
        {0xEE, 0xF2, std::string(2, ' ') + std::string(3, ' ')},        // 4094, wrapping to 0
    };
    for (const Case& c : cases) {
        const std::string packed{'\0', static_cast<char>(c.b1), static_cast<char>(c.b2)};
        EXPECT_EQ(decode_entry(packed, static_cast<std::uint32_t>(c.expected.size()), 9),
                  c.expected)
            << int(c.b1) << " " << int(c.b2);
    }
}

TEST_F(PlainLzss, Lz5FlagBytesGovernEightItems) {
    std::string packed = "\xFF";
    lz5_literals(packed, "abcdefgh");
    packed += '\0'; // eight matches of 3 bytes from position field 0xFEE, ring position 0
    for (int i = 0; i < 8; ++i) packed += "\xEE\xF0";
    const std::string out = decode_entry(packed, 8 + 24, 9);
    // Ring position 0 is 'a' and stays 'a': every match copies "abc".
    std::string expected = "abcdefgh";
    for (int i = 0; i < 8; ++i) expected += "abc";
    EXPECT_EQ(packed.size(), 9u + 17u);
    EXPECT_EQ(out, expected);
}

TEST_F(PlainLzss, Lz5PositionWrapsAroundRing) {
    // Position 0xFF0 + 18 = 4098: ring position 2, the 'c' just written.
    const std::string packed = std::string("\x07"
                                           "abc"
                                           "\xF0\xF0",
                                           6);
    EXPECT_EQ(decode_entry(packed, 6, 9), "abcccc");
}

// The flag byte of the ninth item is read only when that item is decoded.
TEST_F(PlainLzss, Lz5ReadsFlagByteLazily) {
    TempInput in(std::string("\xFF"
                             "12345678"
                             "\x00"
                             "rest",
                             14));
    kiv::FileSource source(in.get());
    kiv::Decoder d;
    d.infile = &source;
    d.compsize = 14;
    std::array<unsigned char, 4096> ring;
    ring.fill(' ');
    d.text = ring.data();
    d.dicsiz = 4096;
    d.decode_start_lz5();
    for (char c : std::string("12345678"))
        EXPECT_EQ(d.decode_c_lz5(), static_cast<unsigned char>(c));
    EXPECT_EQ(d.getbyte(), 0x00); // still the next flag byte
}

// A previous entry may end with a Shift_JIS lead byte held back; a "-lz5-"
// entry starts without it, like every other method.
TEST_F(PlainLzss, Lz5StartsWithEmptyOutputCache) {
    const kiv::DecodeOptions text{.quiet = 1, .text_mode = true, .euc_mode = true};
    // Each first entry ends with the lead byte 0x82, which waits for a trail
    // byte that never comes.
    EXPECT_EQ(decode_entry("\xFF"
                           "A\x82",
                           2, 9, text),
              "A");
    EXPECT_EQ(decode_entry("\xFF"
                           "AB",
                           2, 9, text),
              "AB");
    BitWriter lead;
    lzs_literal(lead, 0x82);
    EXPECT_EQ(decode_entry(lead.bytes(), 1, 8, text), "");
    BitWriter w;
    lzs_literal(w, 'A');
    EXPECT_EQ(decode_entry(w.bytes(), 1, 8, text), "A");
}

// Truncated entries decode to something and end: the missing bytes are the
// end of file, an all-ones value.
TEST_F(PlainLzss, TruncatedEntriesEnd) {
    EXPECT_EQ(decode_entry("\xFF"
                           "ab",
                           4, 9)
                  .substr(0, 2),
              "ab");
    BitWriter w;
    lzs_literal(w, 'a');
    EXPECT_EQ(decode_entry(w.bytes(), 40, 8).substr(0, 1), "a");
}

} // namespace

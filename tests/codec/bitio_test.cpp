// The bit stream: reading bounded by the entry's compressed size, writing
// capped at the original size.
#include "codec/decode.h"
#include "codec/encoder.h"
#include "commands/decode_driver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codec/codec.h"
#include "codec/crcio.h"
#include "decode_test_support.h"

namespace {

using kiv::BitWriter;
using kiv::VectorSink;
using kiv_decode_test::TempInput;
using kiv_decode_test::TempOutput;

// A reader of the test's own.
class BitReader : public ::testing::Test, public kiv::BitReader {
  protected:
    // Starts reading `entry` bytes of `in` (which may hold more after them).
    void start_reading(const TempInput& in, std::uint32_t entry) {
        // attach must come first: init_getbits already fills the 16-bit window bitbuf from infile
        // and counts against compsize.
        attach(in, entry);
        init_getbits();
    }
    // Sets up the input without reading, so that the byte tests can follow it with init_getbytes
    // instead of init_getbits.
    void attach(const TempInput& in, std::uint32_t entry) {
        source_.emplace(in.get());
        infile = &*source_;
        compsize = entry;
    }
    // Held in the fixture because infile points at the object inside; it has to live as long as
    // the reader is used.
    std::optional<kiv::FileSource> source_;
};
using ByteReader = BitReader;

TEST_F(BitReader, EmptyEntryReadsZerosAndTakesNothing) {
    TempInput in("\xAB\xCD");
    start_reading(in, 0);
    EXPECT_EQ(bitbuf, 0);
    EXPECT_EQ(getbits(16), 0);
    EXPECT_EQ(getbits(7), 0);
    // The file holds two bytes, but the entry has none, so the zeros above must not come from the
    // file or move its position.
    EXPECT_EQ(std::ftell(in.get()), 0);
}

TEST_F(BitReader, OneByteEntry) {
    TempInput in("\xB5\xFF\xFF");
    start_reading(in, 1);
    // 0xB5 is 1011 0101. Taking the first three bits, 101, leaves 10101, and zeros fill up the
    // next sixteen bits to 0xA800. The 0xFF bytes after the entry would show as ones if they were
    // read.
    EXPECT_EQ(bitbuf, 0xB500);
    EXPECT_EQ(getbits(3), 0x5); // 101
    EXPECT_EQ(getbits(16), 0xA800);
    EXPECT_EQ(std::ftell(in.get()), 1);
}

TEST_F(BitReader, SixteenBitsAtATimeThenZeros) {
    TempInput in(std::string("\x12\x34\x56\x78", 4));
    start_reading(in, 3);
    EXPECT_EQ(getbits(16), 0x1234);
    EXPECT_EQ(getbits(16), 0x5600);
    EXPECT_EQ(getbits(16), 0x0000);
    // compsize counts down to the bytes still to be read, so it ends at zero and does not keep the
    // entry's size.
    EXPECT_EQ(compsize, 0u);
    // The byte after the entry stays in the stream for the next reader.
    EXPECT_EQ(std::fgetc(in.get()), 0x78);
}

TEST_F(BitReader, GetbitsZeroConsumesNothingAndFillbufPeeks) {
    TempInput in("\xF0\x0F");
    start_reading(in, 2);
    EXPECT_EQ(getbits(0), 0);
    EXPECT_EQ(bitbuf, 0xF00F);
    // fillbuf drops bits from the top of the window and returns nothing: 0xF00F without its first
    // four bits is 0x00F, and a zero moves in from below.
    fillbuf(4);
    EXPECT_EQ(bitbuf, 0x00F0);
    fillbuf(0);
    EXPECT_EQ(bitbuf, 0x00F0);
}

// Odd widths across many bytes, across the reader's internal blocks, and
// never past the entry: compare with a bit-by-bit model.
TEST_F(BitReader, MatchesBitModelOverLongEntries) {
    // The three extra bytes lie after the entry, where the model gives zeros; reading them would
    // show up as wrong bits or a wrong final position. The generator starts from a fixed value, so
    // each run sees the same data.
    std::string data(40000 + 3, '\0');
    std::uint32_t x = 12345;
    for (auto& ch : data) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    const std::uint32_t entry = 40000;
    TempInput in(data);
    start_reading(in, entry);
    auto model_bit = [&](std::uint64_t i) -> unsigned {
        if (i >= entry * 8ull) return 0;
        return (static_cast<unsigned char>(data[i / 8]) >> (7 - i % 8)) & 1;
    };
    std::uint64_t pos = 0;
    // The widths add up to 90, which is not a multiple of 8, so each pass through the list starts
    // two bits further into a byte and the widths meet different alignments.
    const int widths[] = {1, 5, 16, 3, 0, 12, 9, 16, 7, 2, 11, 8};
    // Goes on for at least 100 bits after the entry's end to cover the change from data to zeros.
    for (int round = 0; pos < entry * 8ull + 100; ++round) {
        const int n = widths[round % 12];
        unsigned expected = 0;
        for (int k = 0; k < n; ++k) expected = expected << 1 | model_bit(pos + k);
        unsigned peek = 0;
        for (int k = 0; k < 16; ++k) peek = peek << 1 | model_bit(pos + k);
        // An ASSERT, since after one mismatch the reader and the model may be out of step and
        // every later comparison would fail too.
        ASSERT_EQ(bitbuf, peek) << "at bit " << pos;
        ASSERT_EQ(getbits(static_cast<std::uint8_t>(n)), expected) << "at bit " << pos;
        pos += n;
    }
    EXPECT_EQ(std::ftell(in.get()), static_cast<long>(entry));
}

TEST_F(BitReader, MissingBytesReadAsOnes) {
    TempInput in("\x01");
    start_reading(in, 3); // the file ends inside the entry
    // Bytes the entry promises but the file lacks read as 0xFF, while bits after the entry's end
    // are zeros. With one byte of three present, that gives 01 FF FF and then 00.
    EXPECT_EQ(getbits(16), 0x01FF);
    EXPECT_EQ(getbits(16), 0xFF00);
}

// ByteReader is another name for the same fixture class, which gives the byte tests a suite of
// their own. Here -1 means the end of the entry, though the file goes on.
TEST_F(ByteReader, StopsAtEntryEnd) {
    TempInput in("\x10\x20\x30");
    attach(in, 2);
    init_getbytes();
    EXPECT_EQ(getbyte(), 0x10);
    EXPECT_EQ(getbyte(), 0x20);
    EXPECT_EQ(getbyte(), -1);
    EXPECT_EQ(std::fgetc(in.get()), 0x30);
}

TEST_F(ByteReader, MissingBytesAreEndOfFile) {
    TempInput in("\x10");
    attach(in, 2);
    init_getbytes();
    EXPECT_EQ(getbyte(), 0x10);
    EXPECT_EQ(getbyte(), -1);
}

class BitWriterTest : public ::testing::Test {
  protected:
    void start(std::uint32_t cap) { writer.start(out, cap); }
    std::string contents() {
        // Finished bytes may still wait in the writer, so they are passed on to the sink before it
        // is read.
        writer.flush();
        return std::string(out.bytes().begin(), out.bytes().end());
    }
    VectorSink out;
    BitWriter writer;
};

TEST_F(BitWriterTest, PacksMostSignificantFirst) {
    start(100);
    writer.putbits(3, 5);
    writer.putbits(5, 1);
    EXPECT_EQ(contents(), "\xA1");
    // Seven bits do not make a byte, and the flush in contents() passes on whole bytes only, so
    // neither the output nor the size changes.
    writer.putbits(7, 0);
    EXPECT_EQ(contents(), "\xA1");
    EXPECT_EQ(writer.size(), 1u);
}

TEST_F(BitWriterTest, FlushPushesPartialByte) {
    start(100);
    writer.putbits(1, 1);
    // Seven zero bits complete whatever is pending: the single 1 becomes 1000 0000. With nothing
    // pending they stay short of a byte, as in the test before.
    writer.putbits(7, 0);
    EXPECT_EQ(contents(), "\x80");
}

TEST_F(BitWriterTest, SixteenBitsFromEmptyByte) {
    start(100);
    writer.putbits(16, 0xABCD);
    EXPECT_EQ(contents(), "\xAB\xCD");
    EXPECT_EQ(writer.free_bits(), 8);
}

TEST_F(BitWriterTest, PutbitsIgnoresHighBitsAndPutcodeTakesTopBits) {
    start(100);
    writer.putbits(4, 0xFFF5); // 0101
    writer.putcode(4, 0xC000); // 1100
    EXPECT_EQ(contents(), "\x5C");
}

TEST_F(BitWriterTest, CapDropsBytesPastOriginalSize) {
    start(2);
    writer.putbits(16, 0x1234);
    // The third byte is over the cap: it is dropped, size() stays at 2 and full() becomes true.
    writer.putbits(8, 0x56);
    EXPECT_EQ(contents(), "\x12\x34");
    EXPECT_EQ(writer.size(), 2u);
    EXPECT_TRUE(writer.full());
}

TEST_F(BitWriterTest, ExactlyOriginalSizeIsPackable) {
    start(2);
    writer.putbits(12, 0x123);
    writer.putbits(4, 0x4);
    EXPECT_EQ(contents(), "\x12\x34");
    // Reaching the cap exactly does not count as full; full() reports that a byte did not fit.
    EXPECT_FALSE(writer.full());
}

TEST_F(BitWriterTest, ZeroCapWritesNothing) {
    start(0);
    writer.putbits(8, 0xFF);
    EXPECT_EQ(contents(), "");
    EXPECT_TRUE(writer.full());
}

// More than one block of output reaches the sink whole and in order.
TEST_F(BitWriterTest, LongOutputCrossesBlocks) {
    // The cap is far above the 10000 bytes written, so only the passing on of blocks is tested.
    start(100000);
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        // Only the low eight bits count on both sides: for i = 37 the product is 259, or 0x103,
        // and the byte is 0x03. The cast to sixteen bits wraps for the largest products without
        // changing that byte.
        writer.putbits(8, static_cast<std::uint16_t>(i * 7));
        expected += static_cast<char>(i * 7);
    }
    EXPECT_TRUE(contents() == expected);
}

} // namespace

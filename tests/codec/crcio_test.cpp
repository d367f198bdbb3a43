// CRC-checked transfer, text conversion and the progress indicator.
#include "codec/crcio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "codec/codec.h"
#include "commands/decode_driver.h"
#include "commands/progress.h"
#include "common/crc.h"
#include "decode_test_support.h"
#include "run_to_end.h"

namespace {

using namespace kiv;
using kiv_decode_test::bytes_of;
using kiv_decode_test::StdoutCapture;
using kiv_decode_test::TempInput;
using kiv_decode_test::TempOutput;

// A transfer of the test's own; `convert` starts a new one.
class CrcIo : public ::testing::Test {
  protected:
    void SetUp() override { kiv_decode_test::reset_codec_options(); }
    void TearDown() override { kiv_decode_test::reset_codec_options(); }
    void convert(bool text, bool euc) { transfer = Transfer({text, euc}); }

    // Runs a progress line over `size` bytes passed to calccrc in
    // `chunk`-byte pieces and returns what it printed.
    std::string indicator_run(const std::string& name, std::int32_t size, int block, int chunk) {
        StdoutCapture capture;
        line.emplace(quiet, quiet_mode);
        Transfer watched({}, &*line);
        line->start(name.c_str(), size, "Melting ", block);
        const std::string data(static_cast<std::size_t>(chunk), 'x');
        for (std::int32_t done = 0; done < size; done += chunk)
            watched.calccrc(bytes_of(data), static_cast<unsigned>(std::min(chunk, size - done)));
        line->finish(name.c_str(), "Melted  ");
        return capture.finish();
    }

    std::string read_all_txt(const std::string& input, int chunk) {
        TempInput in(input);
        std::string out;
        unsigned char buf[64];
        int n;
        while ((n = transfer.fread_txt(buf, chunk, in.get())) > 0)
            out.append(reinterpret_cast<char*>(buf), n);
        return out;
    }

    std::string write_txt(const std::string& archive_form, std::size_t split) {
        TempOutput out;
        EXPECT_EQ(transfer.fwrite_txt(bytes_of(archive_form), static_cast<int>(split), out.get()),
                  0);
        EXPECT_EQ(transfer.fwrite_txt(bytes_of(archive_form) + split,
                                      static_cast<int>(archive_form.size() - split), out.get()),
                  0);
        return out.contents();
    }

    Transfer transfer;
    std::optional<ProgressLine> line;
    // The progress line's settings for indicator_run.
    int quiet = 1;
    int quiet_mode = 0;
};

TEST_F(CrcIo, IndicatorOfEmptyDataHasNoDots) {
    quiet = 0;
    EXPECT_EQ(indicator_run("f", 0, 2048, 1),
              "\rf\t- Melting  :  \rf\t- Melting  :  \rf\t- Melted  \n");
}

TEST_F(CrcIo, IndicatorDotsAndMarks) {
    quiet = 0;
    struct Case {
        std::string name;
        std::int32_t size;
        int block;
        int dots; // and as many marks once all bytes have passed
    };
    const Case cases[] = {
        {"a.txt", 100000, 8192, 13},            // width 59, mark size 8192
        {std::string(64, 'n'), 10000, 2048, 3}, // long name: width 3, mark size 4096
        {"b", 1, 65536, 1},
    };
    for (const Case& c : cases) {
        const std::string head = "\r" + c.name + "\t- Melting  :  ";
        const std::string expected = head + std::string(static_cast<std::size_t>(c.dots), '.') +
                                     head + std::string(static_cast<std::size_t>(c.dots), 'o') +
                                     "\r" + c.name + "\t- Melted  \n";
        EXPECT_EQ(indicator_run(c.name, c.size, c.block, 777), expected) << c.name;
    }
}

TEST_F(CrcIo, IndicatorQuietAndNamesOnly) {
    quiet = 1;
    EXPECT_EQ(indicator_run("f", 5000, 2048, 100), "");
    quiet = 0;
    quiet_mode = 1;
    EXPECT_EQ(indicator_run("f", 5000, 2048, 100), "\rf :\rf\t- Melted  \n");
}

// Sizes of 2 GiB and more arrive negative; they get no marks and no hang.
TEST_F(CrcIo, IndicatorOfHugeSizeDrawsNoMarks) {
    quiet = 0;
    EXPECT_EQ(indicator_run("f", -5, 65536, 1),
              "\rf\t- Melting  :  \rf\t- Melting  :  \rf\t- Melted  \n");
    EXPECT_EQ(line->threshold(), 0);
}

TEST_F(CrcIo, PercentageIsCappedAt100) {
    quiet = 0;
    StdoutCapture capture;
    ProgressLine closing(quiet, quiet_mode);
    closing.finish_ratio("f", "Frozen", 150);
    closing.finish_ratio("f", "Frozen", 42);
    EXPECT_EQ(capture.finish(), "\rf\t- Frozen(100%)\n\rf\t- Frozen(42%)\n");
}

TEST_F(CrcIo, CalccrcRunsOverBytes) {
    EXPECT_EQ(transfer.calccrc(bytes_of("1234"), 4), update_crc(0, bytes_of("1234"), 4));
    EXPECT_EQ(transfer.calccrc(bytes_of("56789"), 5), 0xBB3D);
    EXPECT_EQ(transfer.crc(), 0xBB3D);
    EXPECT_EQ(transfer.reading_size, 9);
}

TEST_F(CrcIo, TextReadAddsCarriageReturns) {
    TempInput in("a\nb\n");
    unsigned char buf[8];
    ASSERT_EQ(transfer.fread_txt(buf, 2, in.get()), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "a\r");
    ASSERT_EQ(transfer.fread_txt(buf, 8, in.get()), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "\nb\r\n");
    EXPECT_EQ(transfer.fread_txt(buf, 8, in.get()), 0);
    EXPECT_EQ(transfer.added_bytes(), 2u);
}

TEST_F(CrcIo, EucReadConversions) {
    convert(false, true);
    struct Case {
        std::string euc;
        std::string archive_form;
    };
    const Case cases[] = {
        {"\x8E\xB1", "\xB1"},     // half-width katakana lose the single shift
        {"\x8E\x31", "\xB1"},     // 7-bit form too
        {"\xA4\xA2", "\x82\xA0"}, // two-byte character
        {"x\xA4", "x\xA4"},       // lead byte at the end: as it is
        {"\xA4\n", "\xA4\n"},     // trail out of range: both unchanged, LF not examined
        {"\x8E\n", "\x8E\n"},     {"\xA4\xA2\n", "\x82\xA0\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all_txt(c.euc, 64), c.archive_form) << c.euc;
        transfer.init_code_cache();
        // One byte per call: the held second byte comes out on the next call.
        EXPECT_EQ(read_all_txt(c.euc, 1), c.archive_form) << c.euc;
        transfer.init_code_cache();
    }
}

TEST_F(CrcIo, TextWriteDropsEveryCarriageReturnAndCtrlZ) {
    EXPECT_EQ(write_txt("a\r\nb\rc\x1A"
                        "d\r\n\x1A",
                        3),
              "a\nbcd\n");
}

TEST_F(CrcIo, SjisWriteConversions) {
    convert(false, true);
    struct Case {
        std::string sjis;
        std::string euc;
    };
    const Case cases[] = {
        {"\xB1", "\x8E\xB1"},       // half-width katakana gain the single shift
        {"\x82\xA0", "\xA4\xA2"},   // two-byte character
        {"\x88\x9F", "\xB0\xA1"},   // trail below 0x9F
        {"a\x80\xFD", "a\x80\xFD"}, // outside the lead ranges: unchanged
        {"x\x82", "x"},             // lead byte at the end is never written
    };
    for (const Case& c : cases) {
        for (std::size_t split = 0; split <= c.sjis.size(); ++split) {
            transfer.init_code_cache();
            EXPECT_EQ(write_txt(c.sjis, split), c.euc) << c.sjis << " split " << split;
        }
    }
}

TEST_F(CrcIo, ConversionsRoundTripEveryTwoByteCharacter) {
    convert(false, true);
    std::string euc;
    for (int c1 = 0xA1; c1 <= 0xFE; ++c1)
        for (int c2 = 0xA1; c2 <= 0xFE; ++c2) {
            euc.push_back(static_cast<char>(c1));
            euc.push_back(static_cast<char>(c2));
        }
    const std::string sjis = read_all_txt(euc, 61); // odd: pairs split across calls
    ASSERT_EQ(sjis.size(), euc.size());
    transfer.init_code_cache();
    EXPECT_EQ(write_txt(sjis, 1001), euc);
}

TEST_F(CrcIo, TestModeWritesNothingButChecks) {
    EXPECT_FALSE(transfer.fwrite_crc(bytes_of("123456789"), 9, nullptr));
    EXPECT_EQ(transfer.crc(), 0xBB3D);
    // The test command's entries go nowhere, whatever the output stream.
    TempInput stored("123456789");
    TempOutput out;
    EXPECT_EQ(decode_lzhuf(stored.get(), out.get(), 9, 9, "f", 0,
                           DecodeOptions{.quiet = 1, .verify_mode = true}),
              0xBB3D);
    EXPECT_EQ(out.contents(), "");
}

TEST_F(CrcIo, CrcIsOverArchiveForm) {
    convert(true, false);
    TempOutput out;
    EXPECT_FALSE(transfer.fwrite_crc(bytes_of("12345\r\n"), 7, out.get()));
    EXPECT_EQ(out.contents(), "12345\n");
    EXPECT_EQ(transfer.crc(), update_crc(0, bytes_of("12345\r\n"), 7));

    convert(true, false);
    TempInput in("ab\n");
    unsigned char buf[8];
    EXPECT_EQ(transfer.fread_crc(buf, 8, in.get()), 4);
    EXPECT_EQ(transfer.crc(), update_crc(0, bytes_of("ab\r\n"), 4));
}

TEST_F(CrcIo, CopyfileModes) {
    const std::string data = std::string(3000, 'q') + "x\ny\r\n";
    const auto size = static_cast<std::int64_t>(data.size());
    {
        TempInput in(data + "rest");
        TempOutput out;
        transfer.calccrc(bytes_of(data), 77);
        const CopyResult copied = transfer.copyfile(in.get(), out.get(), size, COPY_ARCHIVE_BYTES);
        EXPECT_TRUE(copied.complete());
        EXPECT_EQ(copied.copied, size);
        EXPECT_EQ(out.contents(), data);
        EXPECT_EQ(transfer.crc(), 0);
        EXPECT_EQ(copied.crc, 0);
        EXPECT_EQ(std::ftell(in.get()), static_cast<long>(data.size()));
    }
    {
        convert(true, false);
        TempInput in(data);
        TempOutput out;
        const CopyResult copied = transfer.copyfile(in.get(), out.get(), size, COPY_EXTRACT);
        EXPECT_TRUE(copied.complete());
        EXPECT_EQ(copied.copied, size);
        EXPECT_EQ(out.contents(), std::string(3000, 'q') + "x\ny\n");
        EXPECT_EQ(transfer.crc(), update_crc(0, bytes_of(data), data.size()));
        EXPECT_EQ(copied.crc, transfer.crc());
    }
    {
        convert(true, false);
        TempInput in("a\nb");
        TempOutput out;
        // With text input, any positive size reads to the end.
        const CopyResult copied = transfer.copyfile(in.get(), out.get(), 1, COPY_STORE_TEXT);
        EXPECT_TRUE(copied.complete());
        EXPECT_EQ(copied.copied, 4);
        EXPECT_EQ(out.contents(), "a\r\nb");
        EXPECT_EQ(transfer.crc(), update_crc(0, bytes_of("a\r\nb"), 4));
    }
    {
        convert(true, false);
        TempInput in("");
        TempOutput out;
        const CopyResult copied = transfer.copyfile(in.get(), out.get(), 10, COPY_STORE_TEXT);
        EXPECT_TRUE(copied.complete());
        EXPECT_EQ(copied.copied, 0);
    }
    {
        // A size that is not positive copies nothing.
        TempInput in("abc");
        TempOutput out;
        const CopyResult copied = transfer.copyfile(in.get(), out.get(), -1, COPY_EXTRACT);
        EXPECT_TRUE(copied.complete());
        EXPECT_EQ(copied.copied, 0);
        EXPECT_EQ(out.contents(), "");
    }
}

TEST_F(CrcIo, StoredCopyIsQuietAndReportsSizes) {
    quiet = 0;
    convert(true, false);
    TempInput in("one\ntwo\n");
    TempOutput out;
    StdoutCapture capture;
    const CopyResult stored = encode_stored_crc(in.get(), out.get(), 8, {true, false});
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(quiet, 0);
    EXPECT_TRUE(stored.complete());
    EXPECT_EQ(stored.copied, 10);
    EXPECT_EQ(out.contents(), "one\r\ntwo\r\n");
    EXPECT_EQ(stored.crc, update_crc(0, bytes_of("one\r\ntwo\r\n"), 10));
}

// Follows the bytes a transfer reports as passed.
class LastReached final : public ProgressObserver {
  public:
    void advance(std::int32_t transferred) override { reached = transferred; }
    std::int32_t reached = 0;
};

// Data that end early: dropped, the copy ends before the short block (a
// command ends there); passed, the block goes on and is counted. Either
// way the copy says so, with no system reason, and the stream keeps
// nothing of its own.
TEST_F(CrcIo, CopyOfDataThatEndEarly) {
    const std::string data = std::string(5000, 'e');
    for (const ShortBlock short_block : {ShortBlock::drop, ShortBlock::pass}) {
        SCOPED_TRACE(short_block == ShortBlock::drop ? "drop" : "pass");
        TempInput in(data);
        TempOutput out;
        LastReached progress;
        Transfer watched({}, &progress);
        FileSource source(in.get());
        StreamSink sink(out.get());
        const CopyResult copied = watched.copy(source, &sink, 6000, COPY_EXTRACT, short_block);
        EXPECT_EQ(copied.end, CopyEnd::short_data);
        EXPECT_EQ(copied.reason, 0);
        const std::size_t kept = short_block == ShortBlock::drop ? 4096 : 5000;
        EXPECT_EQ(copied.copied, static_cast<std::int64_t>(kept));
        EXPECT_EQ(progress.reached, static_cast<std::int32_t>(kept));
        EXPECT_EQ(out.contents(), data.substr(0, kept));
        EXPECT_EQ(copied.crc, update_crc(0, bytes_of(data), kept));
    }
}

// A stream open for reading only refuses every write: the copy stops at
// the first, with the system's reason, and counts nothing of that block.
TEST_F(CrcIo, FailedWritesComeBackWithTheirReason) {
    std::FILE* read_only = std::fopen(kiv_test::fixture("README.md").c_str(), "rb");
    ASSERT_NE(read_only, nullptr);
    const std::optional<WriteFailure> failed = transfer.fwrite_crc(bytes_of("abc"), 3, read_only);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, EBADF);
    std::clearerr(read_only);
    for (const bool text : {false, true}) {
        convert(text, false);
        ASSERT_TRUE(transfer.fwrite_crc(bytes_of("abc"), 3, read_only)) << text;
        std::clearerr(read_only);
    }

    convert(false, false);
    TempInput in("abc");
    const CopyResult copied = transfer.copyfile(in.get(), read_only, 3, COPY_EXTRACT);
    EXPECT_EQ(copied.end, CopyEnd::write_failed);
    EXPECT_EQ(copied.reason, EBADF);
    EXPECT_EQ(copied.copied, 0);
    EXPECT_EQ(transfer.reading_size, 0);
    std::fclose(read_only);
}

// A source whose first read fails after `before` bytes, as a stream's does.
class FailingSource final : public ByteSource {
  public:
    explicit FailingSource(std::size_t before) : before_(before) {}
    std::size_t read(std::span<unsigned char> into) override {
        if (failed_) return 0;
        failed_ = true;
        const std::size_t given = into.size() < before_ ? into.size() : before_;
        for (std::size_t i = 0; i < given; ++i) into[i] = 'f';
        return given;
    }
    int read_error() const override { return failed_ ? EIO : 0; }

  private:
    std::size_t before_;
    bool failed_ = false;
};

// A read that fails before the first byte is a failure too, never an empty
// file copied whole.
TEST_F(CrcIo, FailedReadsComeBackWithTheirReason) {
    for (const bool text : {false, true}) {
        for (const std::size_t before : {std::size_t{100}, std::size_t{0}}) {
            SCOPED_TRACE(std::string(text ? "text" : "binary") + ", failing after " +
                         std::to_string(before));
            convert(text, false);
            FailingSource source(before);
            VectorSink sink;
            const CopyResult copied =
                transfer.copy(source, &sink, 5000, text ? COPY_STORE_TEXT : COPY_EXTRACT);
            EXPECT_EQ(copied.end, CopyEnd::read_failed);
            EXPECT_EQ(copied.reason, EIO);
        }
    }
}

} // namespace

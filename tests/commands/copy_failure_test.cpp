// The messages of entry data that could not be read or written: what the
// codec hands back as a value, the command reports with kiv's texts.
#include "commands/copy_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "../codec/encode_test_support.h"
#include "commands/decode_driver.h"
#include "harness.h"
#include "run_to_end.h"

namespace {

using kiv::CopyEnd;
using kiv::CopyResult;

TEST(CopyFailure, ACompleteCopyEndsNothing) {
    kiv::end_on_failed_copy(CopyResult{});
    kiv::end_on_failed_copy(CopyResult{.copied = 12, .crc = 3});
}

TEST(CopyFailureDeathTest, EachEndHasItsMessage) {
    const struct {
        CopyEnd end;
        int reason;
        const char* says;
    } cases[] = {
        {CopyEnd::short_data, 0, "^Kiv: Fatal error: file read error\n\n$"},
        {CopyEnd::read_failed, EIO, "^Kiv: Fatal error: file read error\n.*Input/output error"},
        {CopyEnd::write_failed, ENOSPC, "^Kiv: Fatal error: file write error\n.*No space left"},
        {CopyEnd::write_failed, 0, "^Kiv: Fatal error: file write error\n\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(kiv_test::exit_as_kiv([&] {
                        kiv::end_on_failed_copy(CopyResult{.end = c.end, .reason = c.reason});
                    }),
                    ::testing::ExitedWithCode(1), c.says)
            << c.says;
    }
}

// An entry decoded into a stream that refuses writes: stored data end the
// command as a failed copy, decoded data as a failed write of the decoder's.
TEST(CopyFailureDeathTest, AnEntryThatCannotBeWritten) {
    const std::string data = kiv_test::words(20000, 4);
    const kiv_test::Encoded packed = kiv_test::encode_bytes(5, data);
    const struct {
        int method;
        std::string bytes;
        const char* says;
    } cases[] = {
        {0, data, "Kiv: Fatal error: file write error"},
        {5, packed.packed, "Kiv: Fatal error: File write error"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(kiv_test::exit_as_kiv([&] {
                        std::FILE* in = kiv_test::file_with(c.bytes);
                        std::FILE* read_only =
                            std::fopen(kiv_test::fixture("README.md").c_str(), "rb");
                        kiv::decode_entry(in, read_only, static_cast<std::int32_t>(data.size()),
                                          static_cast<std::int32_t>(c.bytes.size()), "x", c.method,
                                          kiv::DecodeOptions{.quiet = true});
                    }),
                    ::testing::ExitedWithCode(1), c.says)
            << c.method;
    }
}

} // namespace

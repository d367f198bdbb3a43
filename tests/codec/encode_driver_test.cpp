// The encoding driver: the method settled once per run, the identifier,
// the sizes and CRC, and the "Freezing"/"Frozen" progress line.
#include <gtest/gtest.h>

#include <string>

#include "codec/crcio.h"
#include "encode_test_support.h"
#include "format/methods.h"

namespace {

struct DriverRun {
    std::string id;
    std::int32_t plain = -1;
    std::int32_t coded = -1;
    std::uint16_t crc = 0;
    std::string packed;
    std::string progress;
};

DriverRun run_driver(kiv::EncodeDriver& driver, const std::string& input, const char* name) {
    std::FILE* in = kiv_test::file_with(input);
    std::FILE* out = std::tmpfile();
    DriverRun r;
    testing::internal::CaptureStdout();
    const kiv::EncodedFile encoded =
        driver.encode_lzhuf(in, out, static_cast<std::int32_t>(input.size()), name);
    r.progress = testing::internal::GetCapturedStdout();
    std::fflush(out);
    r.crc = encoded.crc;
    r.plain = static_cast<std::int32_t>(encoded.plain_size);
    r.coded = static_cast<std::int32_t>(encoded.coded_size);
    r.id = std::string(kiv::methods[static_cast<std::size_t>(encoded.method)].identifier.data(), 5);
    r.packed = kiv_test::contents(out);
    std::fclose(in);
    std::fclose(out);
    return r;
}

// The whole life of a run's driver: the first call settles the method,
// later calls keep it.
TEST(EncodeDriver, MethodSettledOnceWithProgressLine) {
    const std::string input = kiv_test::words(100000, 41);
    kiv::EncodeDriver driver({.method = 7});
    const DriverRun first = run_driver(driver, input, "notes.txt");
    EXPECT_EQ(first.id, "-qz7-");
    EXPECT_EQ(first.plain, 100000);
    EXPECT_EQ(first.coded, static_cast<std::int32_t>(first.packed.size()));
    EXPECT_EQ(first.crc, kiv::update_crc(0, reinterpret_cast<const unsigned char*>(input.data()),
                                         input.size()));
    EXPECT_EQ(kiv_test::decode_bytes(7, first.packed, input.size()), input);
    // 55 columns of 64 KiB marks: two dots, both marked by the first read.
    const std::string open = "\rnotes.txt\t- Freezing :  ";
    const std::string ratio = std::to_string(first.coded * 100 / first.plain);
    EXPECT_EQ(first.progress,
              open + ".." + open + "oo" + "\rnotes.txt\t- Frozen(" + ratio + "%)\n");

    const DriverRun second = run_driver(driver, input, "again");
    EXPECT_EQ(second.id, "-qz7-");
    EXPECT_TRUE(second.packed == first.packed);
    // A new run settles its own method.
    kiv::EncodeDriver next_run({.method = 5, .quiet = 1});
    EXPECT_EQ(run_driver(next_run, input, "third").id, "-qz5-");
}

// Each file's text conversion starts afresh (no byte held back from an
// earlier transfer), and the archive's form of the data, CR LF, is what is
// packed, its size what is reported.
TEST(EncodeDriver, StartEmptiesPendingInputByte) {
    kiv::EncodeDriver driver({.method = 5, .quiet = 1, .text_mode = true});
    std::string lines;
    std::string archived;
    for (int i = 0; i < 200; ++i) {
        lines += "line " + std::to_string(i % 7) + "\n";
        archived += "line " + std::to_string(i % 7) + "\r\n";
    }
    const DriverRun run = run_driver(driver, lines, "t");
    EXPECT_EQ(run.plain, static_cast<std::int32_t>(archived.size()));
    EXPECT_EQ(kiv_test::decode_bytes(5, run.packed, archived.size()), archived);
}

} // namespace

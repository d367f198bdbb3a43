// Adding one large file: with any KIV_THREADS the archive, standard output
// (progress line and ratio) and standard error are those of one thread, for
// inputs built to break an encoder that splits its input, for files that
// compress, do not compress or stop compressing part-way, in every method
// that uses several threads, with text conversion, and for a file that has
// grown since its size was taken.
#include "harness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "hurting_inputs.h"

namespace {

using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;

constexpr std::size_t mib = std::size_t{1} << 20;

struct AddCase {
    std::string name; // file name; "grown-" names report half their size
    std::string bytes;
    std::string command = "a"; // command word
};

std::vector<AddCase> cases() {
    std::vector<AddCase> c;
    const std::size_t size = 2 * mib + 300000;
    c.push_back({"text", kiv_test::text_like(size, 1)});
    c.push_back({"text5", kiv_test::text_like(size, 2), "ao5"});
    c.push_back({"text6", kiv_test::text_like(size, 3), "ao6"});
    c.push_back({"lines", kiv_test::text_like(size, 4), "at"});
    c.push_back({"long_matches", kiv_test::long_matches(size, 900, 5)});
    c.push_back({"run", std::string(size, 'a')});
    c.push_back({"period2", kiv_test::periodic(size, "ab")});
    c.push_back({"period3", kiv_test::periodic(size, "abc"), "ao5"});
    c.push_back({"crowded", kiv_test::crowded_before_slides(size, 65536, 6)});
    c.push_back({"stale_tail", kiv_test::stale_tail(65536, 17, 5)});
    c.push_back({"noise", kiv_test::noise(mib + mib / 2, 7)});
    // Compresses well, then not at all: the output passes the file's size
    // part-way and the file is stored.
    c.push_back({"late_noise", kiv_test::text_like(mib, 8) + kiv_test::noise(2 * mib, 9)});
    const std::string text = kiv_test::text_like(mib + mib / 2 + 2, 10);
    for (std::size_t s : {mib - 1, mib, mib + 1, mib + mib / 2 - 1, mib + mib / 2 + 1})
        c.push_back({"text_" + std::to_string(s), text.substr(0, s)});
    // Grown after its size was taken: read to its end, capped at the size
    // taken; the second one passes the cap and is stored.
    c.push_back({"grown-text", kiv_test::text_like(2 * mib + 4000, 11)});
    c.push_back({"grown-mixed", kiv_test::text_like(mib / 2, 12) + kiv_test::noise(mib, 13) +
                                    kiv_test::text_like(mib, 14)});
    return c;
}

void PrintTo(const AddCase& c, std::ostream* os) {
    *os << c.command << " " << c.name << " (" << c.bytes.size() << " bytes)";
}

class ParallelOneFile : public testing::TestWithParam<AddCase> {};

TEST_P(ParallelOneFile, SameArchiveAndMessagesForEveryThreadCount) {
    const AddCase& c = GetParam();
    TempDir dir;
    write_file(dir / c.name, c.bytes);
    RunOptions options;
    options.cwd = dir.path();
    std::string reference_archive;
    RunResult reference;
    for (const char* threads : {"1", "2", "3", "16"}) {
        options.env = {std::string("KIV_THREADS=") + threads,
                       std::string("LD_PRELOAD=") + KIV_SHRUNK_SIZE_PRELOAD,
                       "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"};
        const RunResult r = run_kiv({c.command, "arc.lzh", c.name}, options);
        const std::string archive = read_file(dir / "arc.lzh");
        std::remove((dir / "arc.lzh").c_str());
        if (reference_archive.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_FALSE(archive.empty());
            reference_archive = archive;
            reference = r;
            continue;
        }
        EXPECT_EQ(r.status, reference.status) << threads << " threads";
        EXPECT_EQ(r.out, reference.out) << threads << " threads";
        EXPECT_EQ(r.err, reference.err) << threads << " threads";
        EXPECT_TRUE(archive == reference_archive) << threads << " threads: archives differ";
    }
    // And the archive holds the file.
    options.env = {"KIV_THREADS=16"};
    write_file(dir / "arc.lzh", reference_archive);
    const RunResult tested = run_kiv({"t", "arc.lzh"}, options);
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.err, "");
}

INSTANTIATE_TEST_SUITE_P(Files, ParallelOneFile, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<AddCase>& info) {
                             std::string name;
                             for (char ch : info.param.name)
                                 name += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                             return name;
                         });

} // namespace

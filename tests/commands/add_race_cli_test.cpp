// Adding a tree that another user may change while kiv walks it: a file
// swapped with a link to someone else's file, a directory swapped with a
// link to a directory outside, a name that changes type. What the links lead
// to is never archived, and none of it ends the command.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kiv_test::in_dir;
using kiv_test::run_kiv;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;

struct SwapCase {
    const char* label;
    const char* real;    // what the tree holds, relative to work/
    const char* swapped; // the link exchanged with it
    bool directory;      // `real` is a directory of files
};

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.label << " (" << c.real << " <-> " << c.swapped << ")";
}

class AddRace : public ::testing::TestWithParam<SwapCase> {};

TEST_P(AddRace, NothingBehindALinkSwappedInIsArchived) {
    const SwapCase& c = GetParam();
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    for (int i = 0; i < 50; ++i) write_file(outside + "/f" + std::to_string(i), "SECRET");
    write_file(dir / "secret", "SECRET");
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/tree").c_str(), 0755), 0);
    const std::string real = work + "/" + c.real;
    const std::string swapped = work + "/" + c.swapped;
    if (c.directory) {
        ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
        for (int i = 0; i < 50; ++i) write_file(real + "/f" + std::to_string(i), "mine");
        ASSERT_EQ(symlink(outside.c_str(), swapped.c_str()), 0);
    } else {
        write_file(real, "mine");
        ASSERT_EQ(symlink((dir / "secret").c_str(), swapped.c_str()), 0);
    }
    for (int i = 0; i < 50; ++i) write_file(work + "/tree/g" + std::to_string(i), "mine");
    if (renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, real.c_str(), RENAME_EXCHANGE) != 0 &&
        (errno == ENOSYS || errno == EINVAL))
        GTEST_SKIP() << "no RENAME_EXCHANGE here";

    long failures = 0;
    for (int round = 0; round < 30; ++round) {
        for (const char* threads : {"KIV_THREADS=1", "KIV_THREADS=4"}) {
            unlink((work + "/arc.lzh").c_str());
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                while (!stop.load())
                    renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
            });
            kiv_test::RunOptions options = in_dir(work);
            options.env.push_back(threads);
            const RunResult run = run_kiv({"aq", "arc.lzh", "tree"}, options);
            stop.store(true);
            swapper.join();
            // Each file refused is a per-file error (status 2), never an end.
            EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status << run.err;
            EXPECT_EQ(run.err.find("Fatal"), std::string::npos) << run.err;
            if (run.status == 2) ++failures;
            const RunResult printed = run_kiv({"pq", "arc.lzh"}, in_dir(work));
            EXPECT_EQ(printed.status, 0) << printed.err;
            EXPECT_EQ(printed.out.find("SECRET"), std::string::npos) << "round " << round;
        }
    }
    std::printf("%ld of 60 runs refused a file\n", failures);
}

INSTANTIATE_TEST_SUITE_P(Swaps, AddRace,
                         ::testing::Values(SwapCase{"file", "tree/f", "tree/l", false},
                                           SwapCase{"directory", "tree/sub", "tree/link", true}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                             return std::string(info.param.label);
                         });

// m removes what it archived: a directory swapped with a link to another
// directory holding files of the same names never has them removed there.
TEST(MoveRace, NothingBehindALinkSwappedInIsRemoved) {
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    for (int i = 0; i < 50; ++i) write_file(outside + "/f" + std::to_string(i), "SECRET");
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string real = work + "/tree/sub";
    const std::string swapped = work + "/tree/link";
    for (int round = 0; round < 30; ++round) {
        kiv_test::run_program("rm", {"rm", "-rf", work + "/tree", work + "/arc.lzh"});
        ASSERT_EQ(mkdir((work + "/tree").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
        for (int i = 0; i < 50; ++i) write_file(real + "/f" + std::to_string(i), "mine");
        ASSERT_EQ(symlink(outside.c_str(), swapped.c_str()), 0);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load())
                renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
        });
        kiv_test::RunOptions options = in_dir(work);
        options.env.push_back(round % 2 == 0 ? "KIV_THREADS=1" : "KIV_THREADS=4");
        const RunResult run = run_kiv({"mq", "arc.lzh", "tree"}, options);
        stop.store(true);
        swapper.join();
        EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status << run.err;
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(kiv_test::read_file(outside + "/f" + std::to_string(i)), "SECRET")
                << "round " << round << ": f" << i << "\n"
                << run.err;
    }
}

} // namespace

// Files packed ahead of the adding walk's writer: the writer gets the packed
// form of exactly the file it opened, whatever it skips or asks for that
// was not predicted, with any number of workers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/compress_ahead.h"
#include "common/cleanup.h"
#include "harness.h"

namespace {

using kiv::CompressAhead;
using kiv::PackedFile;
using kiv_test::TempDir;
using kiv_test::write_file;

// A packer that stores the file's bytes as they are, through pread (so
// several workers never share an offset), spilling past 1000 bytes.
PackedFile copy_packer(const kiv::PredictedFile& file, unsigned,
                       std::atomic<std::int64_t>& progress, kiv::MemoryBudget& budget) {
    PackedFile packed{kiv::SpillBuffer("/tmp", 1000, &budget)};
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(file.fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        packed.data.write(buffer, static_cast<std::size_t>(n));
        at += n;
        progress = at;
    }
    packed.plain_size = packed.coded_size = static_cast<std::int32_t>(at);
    return packed;
}

std::string bytes_of(PackedFile& packed) {
    std::string bytes;
    packed.data.replay([&](std::span<const std::byte> piece) {
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    return bytes;
}

class CompressAheadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kiv::reset_cleanup_registry();
        mkdir((dir / "t").c_str(), 0755);
        for (int i = 0; i < 20; ++i) {
            const std::string name = dir / ("t/f" + std::to_string(100 + i));
            names.push_back(name);
            write_file(name, std::string(static_cast<std::size_t>(1000 + i), 'a' + i % 26));
        }
        root = dir / "t";
        operands = {root.data()};
    }

    // Takes `name` as the writer would: opened by name, at its turn.
    std::optional<PackedFile> take(CompressAhead& ahead, const std::string& name) {
        struct stat status {};
        EXPECT_EQ(lstat(name.c_str(), &status), 0) << name;
        const int fd = open(name.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << name;
        auto packed = ahead.take(name.c_str(), fd, status.st_size, [](std::int64_t) {});
        close(fd);
        return packed;
    }

    TempDir dir;
    std::string root;
    std::vector<char*> operands;
    std::vector<std::string> names;
};

TEST_F(CompressAheadTest, TheWriterGetsEachFileItOpensWhateverItSkips) {
    for (unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        CompressAhead ahead(threads, std::make_unique<kiv::AddLookahead>(operands), copy_packer);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i % 7 == 3) continue; // refused by the writer: never asked for
            auto packed = take(ahead, names[i]);
            ASSERT_TRUE(packed.has_value()) << names[i];
            EXPECT_EQ(bytes_of(*packed), kiv_test::read_file(names[i])) << names[i];
        }
        // A name the lookahead never predicted is the writer's to compress.
        write_file(dir / "other", "o");
        EXPECT_FALSE(take(ahead, dir / "other").has_value());
    }
}

TEST_F(CompressAheadTest, AFileReplacedSinceItWasOpenedAheadIsNotTaken) {
    CompressAhead ahead(2, std::make_unique<kiv::AddLookahead>(operands), copy_packer);
    // f119 is among the last, surely opened by now only if the pipeline
    // reached it; replace an early one that is certainly open.
    ASSERT_EQ(unlink(names[1].c_str()), 0);
    write_file(names[1], "new content under the old name");
    ASSERT_TRUE(take(ahead, names[0]).has_value());
    EXPECT_FALSE(take(ahead, names[1]).has_value());
    auto next = take(ahead, names[2]);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(bytes_of(*next), kiv_test::read_file(names[2]));
}

// Rewrites `name` in place with other bytes of the same length and puts its
// modification time back, as a copy made in place with times kept does: only
// the status-change time shows it.
void rewrite_keeping_size_and_time(const std::string& name) {
    struct stat before {};
    ASSERT_EQ(stat(name.c_str(), &before), 0);
    const int fd = open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string other(static_cast<std::size_t>(before.st_size), '#');
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    struct stat after {};
    ASSERT_EQ(stat(name.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// One file's packing pauses after the worker read it, until the test lets
// it go: the seam between the worker's read and the writer's turn.
struct PausedPacker {
    std::string paused_name;
    std::promise<void> read_done;
    std::promise<void> go_on;
    std::shared_future<void> gate = go_on.get_future().share();

    CompressAhead::Packer packer() {
        return [this](const kiv::PredictedFile& file, unsigned worker,
                      std::atomic<std::int64_t>& progress, kiv::MemoryBudget& budget) {
            PackedFile packed = copy_packer(file, worker, progress, budget);
            if (file.name == paused_name) {
                read_done.set_value();
                gate.wait();
            }
            return packed;
        };
    }
};

// The file is rewritten in place after the worker read it and before the
// writer reaches it, size and modification time kept: the stale packed
// form is not taken, the writer packs the file as it is.
TEST_F(CompressAheadTest, AFileRewrittenAfterItWasPackedIsNotTaken) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        PausedPacker paused;
        paused.paused_name = names[1];
        paused.go_on.set_value();
        CompressAhead ahead(threads, std::make_unique<kiv::AddLookahead>(operands),
                            paused.packer());
        paused.read_done.get_future().wait();
        rewrite_keeping_size_and_time(names[1]);
        ASSERT_TRUE(take(ahead, names[0]).has_value());
        EXPECT_FALSE(take(ahead, names[1]).has_value());
        auto next = take(ahead, names[2]);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(bytes_of(*next), kiv_test::read_file(names[2]));
    }
}

// The file changes after the writer checked it, while the worker still
// works on it: the check after the worker is done finds it.
TEST_F(CompressAheadTest, AFileChangedWhileTheWriterWaitsForItIsNotTaken) {
    PausedPacker paused;
    paused.paused_name = names[0];
    CompressAhead ahead(2, std::make_unique<kiv::AddLookahead>(operands), paused.packer());
    paused.read_done.get_future().wait();
    struct stat status {};
    ASSERT_EQ(lstat(names[0].c_str(), &status), 0);
    const int fd = open(names[0].c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bool released = false;
    // The writer shows progress only while it waits, past its first check.
    auto packed = ahead.take(names[0].c_str(), fd, status.st_size, [&](std::int64_t) {
        if (released) return;
        released = true;
        rewrite_keeping_size_and_time(names[0]);
        paused.go_on.set_value();
    });
    close(fd);
    EXPECT_TRUE(released);
    EXPECT_FALSE(packed.has_value());
}

TEST_F(CompressAheadTest, DroppingEverythingUnaskedClosesAndStops) {
    // Destroyed with files queued and running: no thread or descriptor left.
    const int before = open("/dev/null", O_RDONLY);
    close(before);
    {
        CompressAhead ahead(3, std::make_unique<kiv::AddLookahead>(operands), copy_packer);
        ASSERT_TRUE(take(ahead, names[0]).has_value());
    }
    const int after = open("/dev/null", O_RDONLY);
    close(after);
    EXPECT_EQ(after, before);
}

} // namespace

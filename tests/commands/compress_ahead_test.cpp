// Files packed ahead of the adding walk's writer: the writer gets the packed
// form of exactly the file it opened, whatever it skips or asks for that
// was never offered, with any number of workers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/add_plan.h"
#include "commands/compress_ahead.h"
#include "common/cleanup.h"
#include "common/work_pool.h"
#include "harness.h"

namespace {

using kiv::CompressAhead;
using kiv::PackedFile;
using kiv_test::TempDir;
using kiv_test::write_file;

// A packer that stores the file's bytes as they are, opening it by name as
// the real packer does.
std::optional<PackedFile> copy_packer(const kiv::OfferedFile& file, unsigned,
                                      std::atomic<std::int64_t>& progress) {
    const int fd = open(file.name.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    PackedFile packed;
    fstat(fd, &packed.as_read);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        packed.data.insert(packed.data.end(), buffer, buffer + n);
        progress = static_cast<std::int64_t>(packed.data.size());
    }
    close(fd);
    packed.plain_size = packed.coded_size = static_cast<std::int32_t>(packed.data.size());
    return packed;
}

std::string bytes_of(const PackedFile& packed) {
    return std::string(packed.data.begin(), packed.data.end());
}

kiv::AheadRule every_file() {
    kiv::AheadRule rule;
    rule.packs = [](std::uint64_t) { return true; };
    return rule;
}

const kiv::Settings plain_settings{};

// Files packed ahead of a walk of `operands`: the regular files with data
// of its plan, offered as the adding command offers them. The plan goes
// with the files ahead, which go first.
struct Ahead {
    std::unique_ptr<kiv::AddPlanner> planner;
    std::unique_ptr<CompressAhead> ahead;
    CompressAhead* operator->() { return ahead.get(); }
    CompressAhead& operator*() { return *ahead; }
};

Ahead ahead_on(kiv::WorkPool& pool, std::vector<std::string>& operands,
               CompressAhead::Packer packer = copy_packer, kiv::AheadRule rule = every_file()) {
    Ahead made;
    made.planner =
        std::make_unique<kiv::AddPlanner>(plain_settings, operands, false, kiv::LeftOut{});
    kiv::AddPlanner* planner = made.planner.get();
    auto offer = [planner]() -> std::optional<kiv::OfferedFile> {
        while (kiv::AddItem* item = planner->offer()) {
            if (item->kind != kiv::AddItem::Kind::entry || !item->regular() ||
                item->source->status.st_size == 0)
                continue;
            item->ahead = true;
            return kiv::OfferedFile{item->name, *item->source};
        }
        return std::nullopt;
    };
    made.ahead = std::make_unique<CompressAhead>(pool, offer, std::move(packer), std::move(rule));
    return made;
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
        operands = {root};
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
    std::vector<std::string> operands;
    std::vector<std::string> names;
};

TEST_F(CompressAheadTest, TheWriterGetsEachFileItOpensWhateverItSkips) {
    for (unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        kiv::WorkPool pool(threads);
        auto owned = ahead_on(pool, operands);
        CompressAhead& ahead = *owned;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i % 7 == 3) continue; // passed by the writer: never asked for
            auto packed = take(ahead, names[i]);
            ASSERT_TRUE(packed.has_value()) << names[i];
            EXPECT_EQ(bytes_of(*packed), kiv_test::read_file(names[i])) << names[i];
        }
        // A name that was never offered is the writer's to compress.
        write_file(dir / "other", "o");
        EXPECT_FALSE(take(ahead, dir / "other").has_value());
    }
}

TEST_F(CompressAheadTest, AFileReplacedSinceItWasPackedAheadIsNotTaken) {
    // With no worker the writer runs the first batch (every file here) when
    // it asks for the first file; then one of them is replaced under its
    // name, and one is changed in place.
    kiv::WorkPool pool(0);
    auto ahead = ahead_on(pool, operands);
    ASSERT_TRUE(take(*ahead, names[0]).has_value());
    ASSERT_EQ(unlink(names[1].c_str()), 0);
    write_file(names[1], "new content under the old name");
    write_file(names[3], "new content in the same file");
    EXPECT_FALSE(take(*ahead, names[1]).has_value());
    auto next = take(*ahead, names[2]);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(bytes_of(*next), kiv_test::read_file(names[2]));
    EXPECT_FALSE(take(*ahead, names[3]).has_value());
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
        return [this](const kiv::OfferedFile& file, unsigned worker,
                      std::atomic<std::int64_t>& progress) {
            std::optional<PackedFile> packed = copy_packer(file, worker, progress);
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
        kiv::WorkPool pool(threads);
        auto owned = ahead_on(pool, operands, paused.packer());
        CompressAhead& ahead = *owned;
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
    kiv::WorkPool pool(2);
    auto owned = ahead_on(pool, operands, paused.packer());
    CompressAhead& ahead = *owned;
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
        kiv::WorkPool pool(3);
        auto ahead = ahead_on(pool, operands);
        ASSERT_TRUE(take(*ahead, names[0]).has_value());
    }
    const int after = open("/dev/null", O_RDONLY);
    close(after);
    EXPECT_EQ(after, before);
}

TEST_F(CompressAheadTest, SmallFilesTravelInBatches) {
    // 20 files of about 1000 bytes: once every worker has something, the
    // rest go several to a job. Every file still comes back, in order.
    for (unsigned threads : {0u, 1u, 2u}) {
        SCOPED_TRACE(threads);
        kiv::WorkPool pool(threads);
        auto ahead = ahead_on(pool, operands);
        for (const std::string& name : names) {
            auto packed = take(*ahead, name);
            ASSERT_TRUE(packed.has_value()) << name;
            EXPECT_EQ(bytes_of(*packed), kiv_test::read_file(name));
        }
        EXPECT_EQ(ahead->files(), names.size());
        EXPECT_LT(ahead->batches(), names.size() / 2);
        // One job of the pool per batch (none when the writer runs them).
        EXPECT_EQ(pool.posted(kiv::WorkPool::Lane::ahead), threads == 0 ? 0 : ahead->batches());
    }
}

TEST_F(CompressAheadTest, WhatAWorkerCouldNotPackIsTheWritersAndTheRestGoesOn) {
    // A packer that gives up on every third file (a descriptor or memory it
    // could not have), and one that throws: the writer is told to pack
    // those itself, and the files after them still come packed.
    const auto fails_some = [](const kiv::OfferedFile& file, unsigned worker,
                               std::atomic<std::int64_t>& progress) -> std::optional<PackedFile> {
        const char last = file.name.back();
        if (last == '3' || last == '6' || last == '9') return std::nullopt;
        if (last == '5') throw std::bad_alloc();
        return copy_packer(file, worker, progress);
    };
    kiv::WorkPool pool(3);
    auto ahead = ahead_on(pool, operands, fails_some);
    for (const std::string& name : names) {
        const char last = name.back();
        auto packed = take(*ahead, name);
        EXPECT_EQ(packed.has_value(), last != '3' && last != '6' && last != '9' && last != '5')
            << name;
        if (packed) {
            EXPECT_EQ(bytes_of(*packed), kiv_test::read_file(name));
        }
    }
}

TEST_F(CompressAheadTest, FilesTheRuleKeepsForTheWriterAreNeverPacked) {
    // The rule keeps files of 1010 bytes or more for the writer.
    kiv::AheadRule rule;
    rule.packs = [](std::uint64_t size) { return size < 1010; };
    kiv::WorkPool pool(2);
    auto ahead = ahead_on(pool, operands, copy_packer, rule);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(take(*ahead, names[i]).has_value(), i < 10) << names[i];
    EXPECT_EQ(ahead->files(), 10u);
}

} // namespace

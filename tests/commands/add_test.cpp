#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "commands/add.h"
#include "commands/rewrite.h"
#include "common/cleanup.h"
#include "format/header.h"
#include "format/header_write.h"

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

struct NameOrder {
    const char* a;
    const char* b;
    int expected; // sign of strcmp_filename(a, b)
};

// The '|' of a link's entry name ends its name part: a link sorts before any
// longer name sharing its name part, after a name that ends where its '|' is.
constexpr NameOrder name_orders[] = {
    {"abc", "ab|x", 1}, {"ab|x", "abc", -1}, {"ab|x", "ab|x", 0}, {"ab|x", "ab|y", -1},
    {"ab", "ab|x", -1}, {"ab|x", "ab", 1},   {"a", "b", -1},      {"b", "a", 1},
    {"", "", 0},        {"", "a", -1},       {"ab", "abc", -1},   {"dir/", "dir.c", 1},
    {"\xe9", "e", 1},   {"a|b", "a|bc", -1}, {"x|", "x|", 0},     {"same", "same", 0},
};

TEST(StrcmpFilename, OrdersNamesWithLinkSeparator) {
    for (const NameOrder& c : name_orders)
        EXPECT_EQ(sign(kiv::strcmp_filename(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
}

} // namespace

namespace {

// A file that grew after its status was taken: the coder stops at the cap set
// from the old size, so its output covers only part of what it read. The
// entry must then hold the stored bytes of the size in its header, never the
// cut compressed stream.
TEST(AddOne, FileGrownSinceStatusIsStoredNotCut) {
    kiv::reset_cleanup_registry();
    kiv::Settings settings;
    settings.quiet = 1;
    kiv_test::TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + std::to_string(i % 97) + " of text\n";
    kiv_test::write_file(dir / "grown", text);

    struct stat status;
    ASSERT_EQ(lstat((dir / "grown").c_str(), &status), 0);
    status.st_size = 1000;
    kiv::EntryHeader header{};
    std::string name = "grown";
    kiv::init_header(name.c_str(), &status, &header, settings);

    std::FILE* file = std::fopen((dir / "grown").c_str(), "rb");
    std::FILE* archive = std::fopen((dir / "arc").c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(archive, nullptr);
    kiv::AddRun run{settings, settings.quiet};
    kiv::add_one(file, archive, &header, run);
    kiv::write_archive_tail(archive);
    std::fclose(file);

    std::rewind(archive);
    kiv::EntryHeader read{};
    ASSERT_EQ(kiv::get_header(archive, &read, false), 1);
    EXPECT_EQ(std::string(read.method, 5), "-qz0-");
    EXPECT_EQ(read.original_size, 1000);
    EXPECT_EQ(read.packed_size, 1000);
    std::string data(1000, '\0');
    ASSERT_EQ(std::fread(data.data(), 1, data.size(), archive), data.size());
    EXPECT_TRUE(data == text.substr(0, 1000));
    EXPECT_EQ(std::fgetc(archive), 0); // the end mark follows at once
    EXPECT_EQ(std::fgetc(archive), EOF);
    std::fclose(archive);
}

} // namespace

namespace {

// How one adding run cut its work, and what it wrote.
struct Dispatch {
    std::string archive;
    std::uint64_t segment_jobs = 0; // parses of segments of one large file
    std::uint64_t block_jobs = 0;   // blocks coded for them
    std::uint64_t batches = 0;      // jobs of small files packed ahead
    std::uint64_t packed_ahead = 0; // files in them
    std::uint64_t wasted = 0;       // packed ahead, never taken
    std::uint64_t listings = 0;     // directories listed by the walk
};

// Adds the tree `root` to a new archive with method `method` on `threads`
// threads, through the adding walk itself.
Dispatch add_tree(const kiv_test::TempDir& dir, std::string root, unsigned threads, int method) {
    kiv::reset_cleanup_registry();
    kiv::Settings settings;
    settings.quiet = 1;
    settings.threads = threads;
    settings.compress_method = method;
    std::string archive_name = dir / ("arc" + std::to_string(threads));
    kiv::ArchiveNames names(archive_name.data());
    kiv::AddRun run{settings, settings.quiet};
    run.names = &names;
    const std::vector<std::string> operands = {root};
    kiv::plan_add(run, operands);
    kiv::start_run_workers(run, nullptr);
    std::FILE* archive = std::fopen(archive_name.c_str(), "w+b");
    EXPECT_NE(archive, nullptr);
    EXPECT_EQ(kiv::append_planned(nullptr, archive, run), nullptr);
    Dispatch d;
    if (run.pool) {
        d.segment_jobs = run.pool->posted(kiv::WorkPool::Lane::soon);
        d.block_jobs = run.pool->posted(kiv::WorkPool::Lane::urgent);
    }
    if (run.ahead) {
        d.batches = run.ahead->batches();
        d.packed_ahead = run.ahead->files();
        d.wasted = run.ahead->wasted();
    }
    d.listings = run.planner->listings();
    run.ahead.reset();
    run.pool.reset();
    kiv::write_archive_tail(archive);
    std::fclose(archive);
    d.archive = kiv_test::read_file(archive_name);
    return d;
}

// With several threads a large file of methods 5 to 7 is cut into segment
// jobs on the run's one pool while the small files around it go to the
// same pool several to a job; with one thread nothing is handed over. The
// archive is byte for byte that of one thread.
TEST(AddDispatch, ALargeFileBecomesSegmentJobsAndSmallFilesTravelInBatches) {
    kiv_test::TempDir dir;
    const std::string root = dir / "t";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // More small files than wait ahead at once, the large one early among
    // them.
    constexpr std::uint64_t small = 1500;
    for (std::uint64_t i = 0; i < small; ++i)
        kiv_test::write_file(
            root + "/s" + std::to_string(1000 + i),
            kiv_test::text_bytes(500 + 7 * i % 3000, static_cast<std::uint32_t>(i)));
    kiv_test::write_file(root + "/s1100big", kiv_test::text_bytes(3 << 20, 99));

    const Dispatch one = add_tree(dir, root, 1, 5);
    EXPECT_EQ(one.segment_jobs + one.block_jobs + one.batches, 0u);
    EXPECT_EQ(one.listings, 1u);
    for (unsigned threads : {2u, 7u, 16u}) {
        SCOPED_TRACE(threads);
        const Dispatch d = add_tree(dir, root, threads, 5);
        EXPECT_TRUE(d.archive == one.archive);
        // 3 MiB in segments of at most 512 KiB, at least one for each
        // worker, and the blocks of their codes.
        EXPECT_GE(d.segment_jobs, std::max<std::uint64_t>(6, threads));
        EXPECT_GT(d.block_jobs, 0u);
        // The large file is not among the files packed ahead, and meeting
        // it drops none of those.
        EXPECT_EQ(d.packed_ahead, small);
        EXPECT_EQ(d.wasted, 0u);
        EXPECT_LT(d.batches, d.packed_ahead / 2);
        // The writer and the workers go by one plan: the directory is
        // listed once.
        EXPECT_EQ(d.listings, 1u);
    }
    // Method 1 is not split: its large file is the writer's, the small
    // ones still go ahead in batches.
    const Dispatch one_lh1 = add_tree(dir, root, 1, 1);
    const Dispatch lh1 = add_tree(dir, root, 4, 1);
    EXPECT_TRUE(lh1.archive == one_lh1.archive);
    EXPECT_EQ(lh1.segment_jobs, 0u);
    EXPECT_EQ(lh1.packed_ahead, small + 1);
}

} // namespace

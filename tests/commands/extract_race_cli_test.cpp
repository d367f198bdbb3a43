// Extraction against a concurrent rename, entries that name the extraction
// directory itself, and the time stamp of links.
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kiv_test::build_archive;
using kiv_test::directory_entry;
using kiv_test::file_entry;
using kiv_test::in_dir;
using kiv_test::link_entry;
using kiv_test::RunOptions;
using kiv_test::TempDir;
using kiv_test::TestEntry;

// What a tree holds, by relative path: inode, type and mode, owner, size and
// modification time, so that any file made, replaced or changed shows.
struct Snapshot {
    // The key "" stands for the root itself, so a change to its own mode or time shows as well.
    std::map<std::string, std::string> entries;
    // Compares the maps, so two snapshots are equal only if they hold the same paths with the same
    // text for each.
    bool operator==(const Snapshot&) const = default;
};

// Walks the tree depth first and adds one record for each path it can lstat. Links are recorded as
// links and not entered, so the walk stays inside root even if a link leads out of it.
void snapshot_into(const std::string& root, const std::string& rel, Snapshot& out) {
    const std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat status {};
    if (lstat(full.c_str(), &status) != 0) return;
    out.entries[rel] = std::to_string(status.st_ino) + " " + std::to_string(status.st_mode) + " " +
                       std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " " +
                       std::to_string(status.st_size) + " " + std::to_string(status.st_mtime);
    if (!S_ISDIR(status.st_mode)) return;
    // A directory that can't be opened still has its own record from above, only without children.
    if (DIR* dir = opendir(full.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Following "." or ".." would make the recursion run in circles or climb out of the
            // tree.
            if (name != "." && name != "..")
                snapshot_into(root, rel.empty() ? name : rel + "/" + name, out);
        }
        closedir(dir);
    }
}

Snapshot snapshot(const std::string& root) {
    Snapshot out;
    snapshot_into(root, "", out);
    return out;
}

// A user who may write in the extraction directory swaps its directory "d"
// with a link to a directory outside, over and over, while kiv extracts a
// few thousand entries "d/...": every write, directory attribute and file
// replacement must stay inside (or be refused), never reach the outside.
TEST(ExtractRace, SwappedDirectoryNeverRedirectsAnything) {
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    // Same name as the entry d/f0001, so a write through the swapped link would land on this file.
    // Its mode 0600 also differs from the stored 04777, which makes a stray chmod visible; "sub"
    // does the same for d/sub/.
    kiv_test::write_file(outside + "/f0001", "root's own");
    chmod((outside + "/f0001").c_str(), 0600);
    ASSERT_EQ(mkdir((outside + "/sub").c_str(), 0700), 0);

    std::vector<TestEntry> entries = {directory_entry("d/", 040777, 123456789)};
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d/f%04d", i);
        // Regular file type with the set-user-ID bit and full permissions, so setting the mode is
        // a step of its own that could go astray.
        entries.push_back(file_entry(name, "x", 0104777, 123456789));
        // True for i = 0, 500, 1000 and 1500, which spreads four directory entries among the
        // files.
        if (i % 500 == 0) entries.push_back(directory_entry("d/sub/", 040777, 123456789));
    }
    kiv_test::write_file(dir / "arc.lzh", build_archive(entries));

    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string real = work + "/d";
    const std::string swapped = work + "/l";
    // Exchanging a path with itself changes nothing and only probes for support. ENOSYS or EINVAL
    // means that the kernel or the file system lacks the operation.
    if (renameat2(AT_FDCWD, outside.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE) != 0 &&
        (errno == ENOSYS || errno == EINVAL))
        GTEST_SKIP() << "no RENAME_EXCHANGE here";
    // Taken once, after outside is fully set up, so damage from any round shows in that round's
    // comparison and in the later ones.
    const Snapshot before = snapshot(outside);

    // Whether a swap falls between two steps of kiv is a matter of timing, so the race is run
    // several times.
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
        ASSERT_EQ(symlink(outside.c_str(), swapped.c_str()), 0);
        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        std::thread swapper([&] {
            while (!stop.load()) {
                // The exchange is atomic: "d" exists at every moment, either as the real directory
                // or as the link to outside. A plain pair of renames would leave gaps in which the
                // name is missing.
                if (renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE) ==
                    0)
                    swaps.fetch_add(1);
            }
        });
        const kiv_test::RunResult run = kiv_test::run_kiv({"xfq", dir / "arc.lzh"}, in_dir(work));
        // The swapper loops until it sees the flag, so join would never return if it came first.
        stop.store(true);
        swapper.join();
        // A round without a single successful swap would prove nothing.
        EXPECT_GT(swaps.load(), 0);
        // The exit status is left open, because entries that meet the link may be refused. Only
        // death by a signal counts as a failure here.
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_TRUE(snapshot(outside) == before) << "round " << round << "\n" << run.err;
        // Either name may hold the link by now. rm -rf removes a link itself and not its target,
        // so outside survives, and both names are free for the next round's mkdir and symlink.
        kiv_test::run_program("rm", {"rm", "-rf", real, swapped});
    }
    EXPECT_EQ(kiv_test::read_file(outside + "/f0001"), "root's own");
}

struct BaseCase {
    const char* label;
    const char* entry_name;
    bool with_directory; // extract with w=out
};

void PrintTo(const BaseCase& c, std::ostream* os) {
    *os << c.label << " (\"" << c.entry_name << "\"" << (c.with_directory ? " with w=out)" : ")");
}

class ExtractBase : public ::testing::TestWithParam<BaseCase> {};

// "./", "." or "/" name the directory extracted into: it keeps its own mode
// and time, whatever the entry stores.
TEST_P(ExtractBase, EntryNamingTheExtractionDirectoryLeavesItAlone) {
    const BaseCase& c = GetParam();
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string base = c.with_directory ? work + "/out" : work;
    if (c.with_directory) {
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    }
    // Set with chmod because the umask can cut the mode given to mkdir. 0750 differs from the
    // stored 07777, so applying the entry's mode would show.
    chmod(base.c_str(), 0750);
    struct stat before {};
    ASSERT_EQ(stat(base.c_str(), &before), 0);

    // The second entry proves that extraction goes on after the one that names the base.
    kiv_test::write_file(dir / "arc.lzh",
                         build_archive({directory_entry(c.entry_name, 047777, 978307200),
                                        file_entry("inner", "data")}));
    const std::string command = c.with_directory ? "xw=out" : "x";
    const kiv_test::RunResult run = kiv_test::run_kiv({command, dir / "arc.lzh"}, in_dir(work));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(kiv_test::read_file(base + "/inner"), "data");
    struct stat after {};
    ASSERT_EQ(stat(base.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    // Creating "inner" moves the directory's time anyway, so the test can't ask for the old time,
    // only that the stored one was not applied.
    EXPECT_NE(after.st_mtime, 978307200);
}

// The names reach the base in different spellings, down to the repeated "./././". "/" is tried
// only with w=out, where it has to mean that directory and not the root of the file system.
INSTANTIATE_TEST_SUITE_P(Names, ExtractBase,
                         ::testing::Values(BaseCase{"dot_slash", "./", false},
                                           BaseCase{"dot_slash_in_w", "./", true},
                                           BaseCase{"root_in_w", "/", true},
                                           BaseCase{"dot_in_w", "./././", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ExtractLinkTime, LinkGetsItsStoredTimeAndTheTargetKeepsItsOwn) {
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    kiv_test::write_file(work + "/target", "t");
    // Kept for comparison: a time set through the link would land on the target and leave the
    // link's own time as it was.
    struct stat target_before {};
    ASSERT_EQ(stat((work + "/target").c_str(), &target_before), 0);
    kiv_test::write_file(dir / "arc.lzh", build_archive({link_entry("l|target", 1111111111)}));
    const kiv_test::RunResult run = kiv_test::run_kiv({"xq", dir / "arc.lzh"}, in_dir(work));
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat link_status {};
    // lstat reads the link's own time, where stat would return that of "target".
    ASSERT_EQ(lstat((work + "/l").c_str(), &link_status), 0);
    ASSERT_TRUE(S_ISLNK(link_status.st_mode));
    EXPECT_EQ(link_status.st_mtime, 1111111111);
    struct stat target_after {};
    ASSERT_EQ(stat((work + "/target").c_str(), &target_after), 0);
    EXPECT_EQ(target_after.st_mtime, target_before.st_mtime);
}

} // namespace

// Rewrites against others who work on the same archive at the same time: a
// user swapping a link in for the archive's name, and a second kiv run.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kiv_test::in_dir;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;

// A user who may write in the archive's directory puts a link to a file of
// another's over the archive's name, over and over, while kiv rewrites the
// archive: the new archive's owner, group and mode are given to the new
// archive itself, never to what the link leads to.
TEST(RewriteRace, ModeAndOwnerNeverGoThroughALinkSwappedInForTheArchive) {
    TempDir dir;
    const std::string victim = dir / "victim";
    write_file(victim, "someone else's");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(victim.c_str(), &before), 0);

    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
    write_file(work + "/f", "data");
    const std::string archive = work + "/arc.lzh";
    const std::string link = work + "/link";

    for (int round = 0; round < 40; ++round) {
        unlink(archive.c_str());
        ASSERT_EQ(run_kiv({"aq", "arc.lzh", "f"}, in_dir(work)).status, 0);
        ASSERT_EQ(chmod(archive.c_str(), 0666), 0);
        struct stat old_archive {};
        ASSERT_EQ(stat(archive.c_str(), &old_archive), 0);
        // The attacker waits for the new archive to appear under the name
        // and puts the link there at once.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                struct stat now {};
                if (lstat(archive.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
                    now.st_ino == old_archive.st_ino)
                    continue;
                unlink(link.c_str());
                if (symlink(victim.c_str(), link.c_str()) == 0)
                    rename(link.c_str(), archive.c_str());
            }
        });
        const RunResult run = run_kiv({"aq", "arc.lzh", "f"}, in_dir(work));
        stop.store(true);
        swapper.join();
        EXPECT_EQ(run.signal, 0) << run.err;
        struct stat after {};
        ASSERT_EQ(stat(victim.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0600u) << "round " << round;
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(read_file(victim), "someone else's");
    }
}

// Runs `commands` (each in `work`, the second with four threads) at the
// same time; their results in order.
std::vector<RunResult> run_together(const std::vector<std::vector<std::string>>& commands,
                                    const std::string& work) {
    std::vector<RunResult> results(commands.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < commands.size(); ++i)
        threads.emplace_back([&, i] {
            kiv_test::RunOptions options = in_dir(work);
            options.env.push_back(i == 1 ? "KIV_THREADS=4" : "KIV_THREADS=1");
            results[i] = run_kiv(commands[i], options);
        });
    for (std::thread& thread : threads) thread.join();
    return results;
}

// Two runs that add to one archive at once take turns: the second works on
// the first one's result, so both files are in the archive afterwards, and
// the archive (and its backup) is never left empty or cut. One of the two
// runs uses several threads; the rounds run once with an archive to start
// from and once without.
TEST(RewriteRace, TwoAddsToOneArchiveBothLand) {
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing archive" : "new archive");
        TempDir dir;
        const std::string work = dir.path();
        write_file(dir / "base", "base");
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            unlink((dir / "arc.lzh").c_str());
            unlink((dir / "arc.bak").c_str());
            if (existing) {
                ASSERT_EQ(run_kiv({"aq", "arc.lzh", "base"}, in_dir(work)).status, 0);
            }
            const std::string first = "one" + std::to_string(round);
            const std::string second = "two" + std::to_string(round);
            write_file(dir / first, "first " + std::string(5000, 'a'));
            write_file(dir / second, "second " + std::string(5000, 'b'));
            const std::vector<RunResult> runs =
                run_together({{"aq", "arc.lzh", first}, {"aq", "arc.lzh", second}}, work);
            for (const RunResult& run : runs) EXPECT_EQ(run.status, 0) << run.err;
            const RunResult listing = run_kiv({"lq", "arc.lzh"}, in_dir(work));
            EXPECT_EQ(listing.status, 0) << listing.err;
            EXPECT_NE(listing.out.find(first), std::string::npos) << listing.out;
            EXPECT_NE(listing.out.find(second), std::string::npos) << listing.out;
            if (existing) {
                EXPECT_NE(listing.out.find("base"), std::string::npos) << listing.out;
                // The backup is the archive before the second run: never empty.
                const std::string backup = read_file(dir / "arc.bak");
                EXPECT_GT(backup.size(), 1u);
            }
            const RunResult test = run_kiv({"tq", "arc.lzh"}, in_dir(work));
            EXPECT_EQ(test.status, 0) << test.err;
            unlink((dir / first).c_str());
            unlink((dir / second).c_str());
        }
    }
}

// A delete and an add at once: whichever goes first, the other sees its
// result.
TEST(RewriteRace, DeleteAndAddTakeTurns) {
    TempDir dir;
    const std::string work = dir.path();
    for (const char* name : {"keep", "gone", "new"}) write_file(dir / name, name);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink((dir / "arc.lzh").c_str());
        ASSERT_EQ(run_kiv({"aq", "arc.lzh", "keep", "gone"}, in_dir(work)).status, 0);
        const std::vector<RunResult> runs =
            run_together({{"dq", "arc.lzh", "gone"}, {"aq", "arc.lzh", "new"}}, work);
        for (const RunResult& run : runs) EXPECT_EQ(run.status, 0) << run.err;
        const RunResult listing = run_kiv({"lq", "arc.lzh"}, in_dir(work));
        EXPECT_NE(listing.out.find("keep"), std::string::npos) << listing.out;
        EXPECT_NE(listing.out.find("new"), std::string::npos) << listing.out;
        EXPECT_EQ(listing.out.find("gone"), std::string::npos) << listing.out;
    }
}

} // namespace

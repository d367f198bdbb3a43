// Extraction keeps the directory of consecutive entries open: entries of
// one directory interleaved with entries of others, deeper and shallower,
// with and without directory entries of their own, land where their names
// say, with i and with w=, over files already there with f, and with every
// thread count alike (KIV_THREADS 1, 2 and 7).
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kiv_test::build_archive;
using kiv_test::directory_entry;
using kiv_test::file_entry;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::TestEntry;

void snapshot_into(const std::string& root, const std::string& rel,
                   std::map<std::string, std::string>& out) {
    const std::string full = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(full.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name == "arc.lzh") continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat s {};
        if (lstat((root + "/" + r).c_str(), &s) != 0) continue;
        std::string line = std::to_string(s.st_mode);
        line += ' ';
        line += s.st_mtime > 1500000000 ? std::string("now") : std::to_string(s.st_mtime);
        if (S_ISREG(s.st_mode)) {
            line += ' ';
            line += kiv_test::read_file(root + "/" + r);
        }
        out[r] = line;
        if (S_ISDIR(s.st_mode)) snapshot_into(root, r, out);
    }
}

std::vector<TestEntry> interleaved_entries() {
    std::vector<TestEntry> entries = {directory_entry("a/", 040750, 1100000000)};
    const char* const names[] = {"a/1",  "b/1",   "a/2", "a/x/1",   "a/3",     "c/d/e/1",
                                 "b/2",  "a/x/2", "a/4", "top",     "c/d/e/2", "c/d/1",
                                 "a//5", "./a/6", "b/3", "a/x/y/1", "a/7",     "c/d/e/3"};
    std::uint32_t stamp = 1200000000;
    for (const char* name : names) {
        std::string data = "data of ";
        data += name;
        data += '\n';
        entries.push_back(file_entry(name, data, 0100640, stamp += 1000));
    }
    entries.push_back(directory_entry("a/x/", 040700, 1100000500));
    entries.push_back(file_entry("a/8", "last in a\n", 0100600, stamp += 1000));
    return entries;
}

TEST(ExtractDirectories, InterleavedDirectoriesLandWhereTheirNamesSay) {
    TempDir dir;
    const std::vector<TestEntry> entries = interleaved_entries();
    const std::string archive = build_archive(entries);
    struct Case {
        std::vector<std::string> args;
        bool existing; // an older tree stands there already
    };
    const std::vector<Case> cases = {
        {{"x", "arc.lzh"}, false},        {{"xi", "arc.lzh"}, false},
        {{"xw=out", "arc.lzh"}, false},   {{"xw=out/deep", "arc.lzh"}, false},
        {{"xf", "arc.lzh"}, true},        {{"x", "arc.lzh"}, true},
        {{"xiw=flat", "arc.lzh"}, false}, {{"t", "arc.lzh"}, false},
    };
    for (const Case& c : cases) {
        std::string what = c.args[0] + (c.existing ? " over a tree" : "");
        RunResult reference;
        std::map<std::string, std::string> reference_files;
        for (int threads : {1, 2, 7}) {
            TempDir place;
            kiv_test::write_file(place / "arc.lzh", archive);
            if (c.existing) {
                ASSERT_EQ(mkdir((place / "a").c_str(), 0755), 0);
                ASSERT_EQ(mkdir((place / "b").c_str(), 0755), 0);
                kiv_test::write_file(place / "a/2", "older\n");
                kiv_test::write_file(place / "b/3", "older too\n");
            }
            RunOptions options;
            options.cwd = place.path();
            options.stdin_null = true;
            options.env = {"KIV_THREADS=" + std::to_string(threads)};
            const RunResult run = kiv_test::run_kiv(c.args, options);
            std::map<std::string, std::string> files;
            snapshot_into(place.path(), "", files);
            if (threads == 1) {
                reference = run;
                reference_files = files;
                if (c.args[0] == "x" && !c.existing) {
                    EXPECT_EQ(run.status, 0) << run.err;
                    EXPECT_EQ(kiv_test::read_file(place / "a/x/y/1"), "data of a/x/y/1\n");
                    EXPECT_EQ(kiv_test::read_file(place / "c/d/e/3"), "data of c/d/e/3\n");
                    EXPECT_EQ(kiv_test::read_file(place / "a/5"), "data of a//5\n");
                    EXPECT_EQ(kiv_test::read_file(place / "a/6"), "data of ./a/6\n");
                    EXPECT_EQ(files.at("a/x").substr(0, 5), "16832") << "a/x mode 700";
                    EXPECT_EQ(files.at("a"), "16872 1100000000") << "a mode 750 and its time";
                }
                if (c.args[0] == "xi") {
                    EXPECT_EQ(kiv_test::read_file(place / "8"), "last in a\n");
                    EXPECT_FALSE(kiv_test::file_exists(place / "a/1"));
                }
                if (c.args[0] == "xw=out/deep") {
                    EXPECT_EQ(kiv_test::read_file(place / "out/deep/b/2"), "data of b/2\n");
                }
                if (c.args[0] == "xf") {
                    EXPECT_EQ(kiv_test::read_file(place / "a/2"), "data of a/2\n");
                }
                if (c.args[0] == "x" && c.existing) {
                    EXPECT_EQ(kiv_test::read_file(place / "a/2"), "older\n");
                }
                continue;
            }
            const std::string with = what + " with " + std::to_string(threads) + " threads";
            EXPECT_EQ(run.status, reference.status) << with << "\n" << run.err;
            EXPECT_EQ(run.out, reference.out) << with;
            EXPECT_EQ(run.err, reference.err) << with;
            EXPECT_TRUE(files == reference_files) << with << ": the trees differ";
        }
    }
}

} // namespace

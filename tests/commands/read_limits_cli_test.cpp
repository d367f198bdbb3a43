// Testing and extraction under tight limits of the process: with few file
// descriptors (ulimit -n) or little address space (ulimit -v), several
// threads never fail where one succeeds; they give what one thread gives.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

// A sanitized kiv reserves far more address space than any of these
// limits allows, with one thread as with several.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang may tell of its sanitizers only through __has_feature, which stands in an #if of its own
// since a preprocessor without it could not parse the call.
#define KIV_SANITIZED 1
#endif
#endif

namespace {

#ifdef KIV_SANITIZED
// Skips only the "-v" limits below; those on descriptors still run.
constexpr bool limits_of_memory = false;
#else
constexpr bool limits_of_memory = true;
#endif

using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;

// kiv run by a shell that first sets `limit` (the words after "ulimit").
RunResult kiv_limited(const std::string& cwd, const std::string& limit,
                      const std::vector<std::string>& args, int threads) {
    // The shell takes the word after the script, KIV_BINARY, as $0 and `args` as $1 onwards: for
    // two arguments and "-n 16" the script is: ulimit -n 16 && exec "$0" "$1" "$2". The && keeps
    // kiv from running without its limit, and exec puts it in the shell's place, so the status is
    // its own.
    std::string script = "ulimit " + limit + " && exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"-c", script, KIV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = cwd;
    options.stdin_null = true;
    options.env = {"KIV_THREADS=" + std::to_string(threads)};
    return kiv_test::run_program("sh", argv, options);
}

// Counts what is not a directory, at any depth. lstat does not follow links, so a link to a
// directory counts as one entry and cannot lead the recursion out of `root` or round in a loop.
std::size_t files_under(const std::string& root) {
    std::size_t count = 0;
    for (const std::string& name : kiv_test::names_in(root)) {
        const std::string path = root + "/" + name;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) continue;
        count += S_ISDIR(status.st_mode) ? files_under(path) : 1;
    }
    return count;
}

TEST(ReadLimits, SeveralThreadsSucceedWhereOneDoes) {
    TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    constexpr int directories = 4;
    constexpr int files_each = 500;
    for (int d = 0; d < directories; ++d) {
        const std::string sub = tree + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        // Sizes run from 50 to 349 bytes and then start again: file 499 has 50 + 199 = 249.
        for (int f = 0; f < files_each; ++f)
            kiv_test::write_file(sub + "/f" + std::to_string(f),
                                 kiv_test::text_bytes(50 + f % 300, static_cast<std::uint32_t>(f)));
    }
    // The archive is made with no limit set, so that only reading it is under test.
    RunOptions in_tree;
    in_tree.cwd = dir.path();
    in_tree.env = {"KIV_THREADS=1"};
    ASSERT_EQ(kiv_test::run_kiv({"aq", "arc.lzh", "tree"}, in_tree).status, 0);

    // "-n 16" allows descriptors 0 to 15; the three standard streams leave 13, fewer than the 15
    // threads. "-v" counts in KiB.
    for (const std::string limit : {"-n 16", "-n 32", "-n 64", "-v 100000", "-v 300000"}) {
        if (limit.rfind("-v", 0) == 0 && !limits_of_memory) continue;
        for (const char* command : {"x", "t"}) {
            RunResult reference;
            // One thread must come first: its run is the reference for the other.
            for (int threads : {1, 15}) {
                // A new directory for each run, so that no file of an earlier one is counted.
                TempDir place;
                const RunResult run =
                    kiv_limited(place.path(), limit, {command, dir / "arc.lzh"}, threads);
                const std::string with = "ulimit " + limit + ", " + command + " with " +
                                         std::to_string(threads) + " threads";
                // All 4 * 500 = 2000 files must be there, with one thread too, so two equally
                // incomplete runs do not pass.
                if (std::string(command) == "x") {
                    EXPECT_EQ(files_under(place.path()),
                              std::size_t{directories} * std::size_t{files_each})
                        << with << "\n"
                        << run.err;
                }
                if (threads == 1) {
                    EXPECT_EQ(run.status, 0) << with << "\n" << run.err;
                    reference = run;
                    continue;
                }
                EXPECT_EQ(run.status, reference.status) << with << "\n" << run.err;
                EXPECT_EQ(run.out, reference.out) << with;
                EXPECT_EQ(run.err, reference.err) << with;
            }
        }
    }
}

} // namespace

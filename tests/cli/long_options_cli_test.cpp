// The long options of the built program: given before the command word,
// ended by "--", refused with one line when misspelt, and nothing else of
// the command line changes meaning.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using kiv_test::file_exists;
using kiv_test::run_kiv;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;

RunResult kiv_in(const TempDir& dir, const std::vector<std::string>& args,
                 std::vector<std::string> env = {}) {
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    options.env = std::move(env);
    return run_kiv(args, options);
}

// An archive whose name begins with "--" is still reachable: as the second
// argument as before, and as the only one after "--".
TEST(LongOptions, AnArchiveNamedLikeAnOptionAfterDoubleDash) {
    TempDir dir;
    kiv_test::write_file(dir / "f", "data\n");
    ASSERT_EQ(kiv_in(dir, {"aq", "--x.lzh", "f"}).status, 0);
    ASSERT_TRUE(file_exists(dir / "--x.lzh"));

    const RunResult listed = kiv_in(dir, {"--", "--x"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(" f\n"), std::string::npos) << listed.out;
    EXPECT_EQ(kiv_in(dir, {"--names", "--", "l", "--x.lzh"}).out, "f\n");
    EXPECT_EQ(kiv_in(dir, {"--names", "l", "--x.lzh"}).out, "f\n");

    // Taken for an option, and refused, where it stands first.
    const RunResult refused = kiv_in(dir, {"--x"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Kiv: Error: Unknown option --x\n");

    const RunResult made = kiv_in(dir, {"--", "aq", "--y.lzh", "f"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(file_exists(dir / "--y.lzh"));
    const RunResult extracted = kiv_in(dir, {"--", "pq", "--y.lzh", "f"});
    EXPECT_EQ(extracted.out, "data\n");
}

// Long options after the command word are operands, as they always were.
TEST(LongOptions, AfterTheCommandWordTheyAreNames) {
    TempDir dir;
    kiv_test::write_file(dir / "--names", "a file\n");
    kiv_test::write_file(dir / "--exclude=x", "another\n");
    const RunResult add = kiv_in(dir, {"aq", "arc.lzh", "--names", "--exclude=x"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(kiv_in(dir, {"--names", "l", "arc.lzh"}).out, "--exclude=x\n--names\n");
    EXPECT_EQ(kiv_in(dir, {"pq", "arc.lzh", "--names"}).out, "a file\n");
}

// A misspelt or malformed long option is a usage error: one line, status 1,
// nothing made or read, never an archive name.
TEST(LongOptions, MisspeltOptionsAreRefusedWithOneLine) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--exclud=*.o", "a", "arc.lzh", "f"}, "Kiv: Error: Unknown option --exclud=*.o\n"},
        {{"--nul", "a", "arc.lzh", "f"}, "Kiv: Error: Unknown option --nul\n"},
        {{"--thread=2", "x", "arc.lzh"}, "Kiv: Error: Unknown option --thread=2\n"},
        {{"--null=yes", "x", "arc.lzh"}, "Kiv: Error: Unknown option --null=yes\n"},
        {{"--NAMES", "l", "arc.lzh"}, "Kiv: Error: Unknown option --NAMES\n"},
        {{"--arc.lzh"}, "Kiv: Error: Unknown option --arc.lzh\n"},
        {{"--exclude", "*.o", "a", "arc.lzh", "f"},
         "Kiv: Error: Missing value for option --exclude\n"},
        {{"--exclude=", "a", "arc.lzh", "f"}, "Kiv: Error: Empty pattern for option --exclude=\n"},
        {{"--threads=none", "a", "arc.lzh", "f"},
         "Kiv: Error: Bad thread count for option --threads=none\n"},
        {{"--names", "a", "arc.lzh", "f"},
         "Kiv: Error: Option only for the list commands l and v: --names\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        kiv_test::write_file(dir / "f", "data\n");
        const RunResult run = kiv_in(dir, c.args);
        EXPECT_EQ(run.status, 1) << c.args.front();
        EXPECT_EQ(run.out, "") << c.args.front();
        EXPECT_EQ(run.err, c.err) << c.args.front();
        EXPECT_EQ(kiv_test::names_in(dir.path()), std::set<std::string>{"f"}) << c.args.front();
    }
}

// --threads=N wins over KIV_THREADS, and a bad value is refused even where
// the variable is good (and the other way round, the variable's bad value
// is ignored as always). The archive is the same whatever the count.
TEST(LongOptions, ThreadsOptionAgainstTheVariable) {
    TempDir dir;
    // Several files, so that workers pack some of them ahead.
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("file" + std::to_string(i));
        kiv_test::write_file(dir / names.back(),
                             kiv_test::text_bytes(40000, static_cast<std::uint32_t>(i)));
    }
    const auto add = [&](const std::vector<std::string>& words, const char* variable) {
        std::vector<std::string> args = words;
        args.insert(args.end(), names.begin(), names.end());
        return kiv_in(dir, args, {variable});
    };
    ASSERT_EQ(add({"aq", "one.lzh"}, "KIV_THREADS=1").status, 0);
    const std::string reference = kiv_test::read_file(dir / "one.lzh");
    const struct {
        const char* option;
        const char* variable;
    } cases[] = {{"--threads=4", "KIV_THREADS=1"},
                 {"--threads=1", "KIV_THREADS=8"},
                 {"--threads=3", "KIV_THREADS=junk"},
                 {"--threads=500", "KIV_THREADS=2"}};
    for (const auto& c : cases) {
        const RunResult added = add({c.option, "aq", "many.lzh"}, c.variable);
        EXPECT_EQ(added.status, 0) << c.option << ": " << added.err;
        EXPECT_EQ(kiv_test::read_file(dir / "many.lzh"), reference)
            << c.option << " " << c.variable;
        const RunResult test = kiv_in(dir, {c.option, "t", "many.lzh"}, {c.variable});
        EXPECT_EQ(test.status, 0) << test.err;
        std::remove((dir / "many.lzh").c_str());
    }
    const RunResult bad = kiv_in(dir, {"--threads=0", "t", "one.lzh"}, {"KIV_THREADS=4"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Kiv: Error: Bad thread count for option --threads=0\n");
}

TEST(LongOptions, HelpListsThemAndVersionStillEnds) {
    const RunResult help = run_kiv({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--exclude=PATTERN", "--null", "--names", "--threads=N", "\"--\""})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Among other long options, --help and --version act where they stand.
    EXPECT_EQ(run_kiv({"--null", "--help", "--bogus"}).out, help.out);
    const RunResult version = run_kiv({"--exclude=x", "--version", "a"});
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.err, "kiv version " KIV_VERSION "\n");
    // An option after one that is refused is never reached.
    const RunResult refused = run_kiv({"--bogus", "--help"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
}

} // namespace

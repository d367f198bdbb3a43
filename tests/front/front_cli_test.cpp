// The built program's command-line front: usage, version, option errors and
// the argument forms.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using kiv_test::run_kiv;
using kiv_test::TempDir;

// Expected help text, held whole so that a changed letter or column in the program's output fails
// the test. Comparisons use it as the tail of standard error, because a banner is printed ahead of
// it.
const std::string usage_text =
    "usage: kiv [-]{axelvudmcp[q[num]][vnfodizg012]}[w=<dir>] archive_file [file...]\n"
    "commands:                           options:\n"
    " a   Add(or replace) to archive      q{num} quiet (num:quiet mode)\n"
    " x,e EXtract from archive            v  verbose\n"
    " l,v List / Verbose List             n  not execute\n"
    " u   Update newer files to archive   f  force (over write at extract)\n"
    " d   Delete from archive             t  FILES are TEXT file\n"
    " m   Move to archive (means 'ad')    o[567] compression method (a/u)\n"
    " c   re-Construct new archive        w=<dir> specify extract directory (a/u/m/x/e)\n"
    " p   Print to STDOUT from archive    d  delete FILES after (a/u/c)\n"
    " t   Test file CRC in archive        i  ignore directory path (x/e)\n"
    "                                     z  files not compress (a/u)\n"
    "                                     g  Generic format (for compatibility)\n"
    "                                        or not convert case when extracting\n"
    "                                     0/1/2 header level (a/u)\n"
    "                                     e  TEXT code convert from/to EUC\n";

// Runs the program inside the test's own directory, so a relative name such as "arc.lzh" lands
// there and is removed with it.
kiv_test::RunOptions in(const TempDir& dir) {
    kiv_test::RunOptions options;
    options.cwd = dir.path();
    return options;
}

// The length test must come first: the sizes are unsigned, so a text shorter than the tail would
// wrap the subtraction to a huge offset and make compare throw.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Covers no arguments at all, a letter that is not a command, and a lone dash with no command
// letter after it.
TEST(FrontCli, UsageAfterTheBannerWithStatusOne) {
    TempDir dir;
    for (const auto& args : {std::vector<std::string>{}, {"b", "arc"}, {"-", "arc", "f"}}) {
        const auto run = run_kiv(args, in(dir));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(ends_with(run.err, usage_text)) << run.err;
        // A match at the end alone would also accept the bare usage text; being unequal to it as
        // well proves that something precedes it.
        EXPECT_NE(run.err, usage_text) << "the banner comes first";
    }
}

// Words after --version make no difference to the result. The error stream is compared whole, so a
// banner or usage text added here would fail the test.
TEST(FrontCli, VersionLineWithStatusOne) {
    for (const auto& args :
         {std::vector<std::string>{"--version"}, {"--version", "x", "arc.lzh"}}) {
        const auto run = run_kiv(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kiv version " KIV_VERSION "\n");
    }
}

// Each word is the add command followed by a bad option: o takes 5, 6 or 7, so both o8 and oz are
// refused with the offending character echoed.
TEST(FrontCli, OptionErrorsChangeNothing) {
    TempDir dir;
    const struct {
        const char* word;
        const char* err;
    } cases[] = {
        {"ao8", "Kiv: error option o8\n"},
        {"aoz", "Kiv: error option oz\n"},
        {"aK", "Kiv: Unknown option 'K'.\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_kiv({c.word, "arc.lzh", "f"}, in(dir));
        EXPECT_EQ(run.status, 1) << c.word;
        EXPECT_EQ(run.err, c.err);
        // Adding would normally create the archive, so its absence shows that options are rejected
        // before the archive is written.
        EXPECT_FALSE(kiv_test::file_exists(dir / "arc.lzh"));
    }
}

} // namespace

// The built program's command-line front: usage, version, option errors and
// the argument forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "harness.h"

namespace {

using kiv_test::run_kiv;
using kiv_test::TempDir;

// Compared byte for byte, so a change to the program's usage text has to be made here as well.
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

// What --help adds after the usage: the long options.
const std::string long_options_text =
    "long options, before the command word (\"--\" ends them):\n"
    " --exclude=PATTERN  leave out names whose path or last component matches\n"
    "                    PATTERN, and all below such a directory: a, u, m, c\n"
    "                    gather none of them, other commands skip such entries\n"
    " --null             names on standard input are ended by NUL, not newline;\n"
    "                    with --names, each name printed is ended by NUL\n"
    " --names            l, v: print the selected entries' names, nothing else\n"
    " --threads=N        N threads (up to 64), in place of KIV_THREADS\n"
    " --help, --version  this text; the version line\n";

// Runs the program inside the temporary directory, so relative names in the arguments are looked
// up there and new files land there.
kiv_test::RunOptions in(const TempDir& dir) {
    kiv_test::RunOptions options;
    options.cwd = dir.path();
    return options;
}

// The size is checked first because the subtraction is unsigned: for a text shorter than the tail
// it would wrap to a huge position and compare would throw.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FrontCli, UsageAfterTheBannerWithStatusOne) {
    TempDir dir;
    // The first element is spelt out as a vector so that the braced list has one element type. The
    // three cases are no arguments, an unknown command letter, and a dash with nothing behind it.
    // That dash is an empty command word only because operands follow; alone it means standard
    // input.
    for (const auto& args : {std::vector<std::string>{}, {"b", "arc"}, {"-", "arc", "f"}}) {
        const auto run = run_kiv(args, in(dir));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(ends_with(run.err, usage_text)) << run.err;
        // ends_with also holds for equal texts, so this check is what proves that something is
        // printed before the usage.
        EXPECT_NE(run.err, usage_text) << "the banner comes first";
    }
}

TEST(FrontCli, VersionLineWithStatusOne) {
    // The second form names an archive that is not there. The exact comparison of the error output
    // shows that no complaint about it is added to the version line.
    for (const auto& args :
         {std::vector<std::string>{"--version"}, {"--version", "x", "arc.lzh"}}) {
        const auto run = run_kiv(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kiv version " KIV_VERSION "\n");
    }
}

// --help and -h are requests, not archive names: the usage on standard
// output and success, whatever follows them and whether or not an archive of
// that name exists.
TEST(FrontCli, HelpPrintsTheUsageOnStandardOutput) {
    TempDir dir;
    // With this file in the working directory, a program that took -h for an archive name would
    // find something to open, and the run would not give the usage.
    kiv_test::write_file(dir / "-h", "not an archive");
    for (const auto& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--help", "x", "arc.lzh"}}) {
        const auto run = run_kiv(args, in(dir));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, usage_text + long_options_text);
        EXPECT_EQ(run.err, "");
    }
    // Writing to /dev/full fails for lack of space, so help that could not be delivered must end
    // with status 1 rather than 0. The shell is there for the redirection, and the inner quotes
    // keep a program path with spaces in one piece.
    const auto full = kiv_test::run_program(
        "/bin/sh", {"-c", std::string("\"") + KIV_BINARY + "\" --help >/dev/full"});
    EXPECT_EQ(full.status, 1) << full.err;
}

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
        // The operand f does not exist either, yet only the option is reported: the word is
        // refused before any file is looked at, and no archive is left behind.
        const auto run = run_kiv({c.word, "arc.lzh", "f"}, in(dir));
        EXPECT_EQ(run.status, 1) << c.word;
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(kiv_test::file_exists(dir / "arc.lzh"));
    }
}

// method00.lzh holds notes00-l0.txt, notes00-l1.bin, dir00/sub/notes00-l2.dat
// and dir00/notes00-empty.
struct Listed {
    // Which of the four entries a listing shows, as one value that can be compared with the
    // expected selection.
    bool l0, l1, l2, empty;
    bool operator==(const Listed&) const = default;
};

// Looks for the names anywhere in the output, so the test does not depend on the columns of the
// listing. No name is part of another, so one entry cannot be mistaken for a second.
Listed listed(const std::string& out) {
    auto has = [&](const char* name) { return out.find(name) != std::string::npos; };
    return {has("notes00-l0.txt"), has("notes00-l1.bin"), has("dir00/sub/notes00-l2.dat"),
            has("dir00/notes00-empty")};
}

constexpr Listed all_four{true, true, true, true};

TEST(FrontCli, OneArgumentListsThatArchiveEvenWhenItLooksLikeACommand) {
    TempDir dir;
    kiv_test::copy_fixture("archives/method00.lzh", dir.path());
    // Under this name the archive can be given as "x", which is also a command letter. With a
    // single argument it must be read as the archive, with .lzh added to find the file.
    std::rename((dir / "method00.lzh").c_str(), (dir / "x.lzh").c_str());
    auto options = in(dir);
    // The two-argument forms below have no operands and would take names from standard input; with
    // none there, they list everything, as the one-argument form does.
    options.stdin_null = true;
    for (const char* name : {"x", "x.lzh"}) {
        const auto run = run_kiv({name}, options);
        EXPECT_EQ(run.status, 0) << name << run.err;
        EXPECT_TRUE(listed(run.out) == all_four) << name << run.out;
    }
    // The same listing as the explicit command, with or without its '-'.
    const auto one = run_kiv({"x"}, options);
    EXPECT_EQ(run_kiv({"l", "x"}, options).out, one.out);
    EXPECT_EQ(run_kiv({"-l", "x"}, options).out, one.out);
}

TEST(FrontCli, ASingleDashListsStandardInput) {
    auto options = kiv_test::RunOptions{};
    // Standard input carries the archive itself here, not a list of names, and the whole content
    // is listed.
    options.input = kiv_test::read_file(kiv_test::fixture("archives/method00.lzh"));
    const auto run = run_kiv({"-"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(listed(run.out) == all_four) << run.out;
}

TEST(FrontCli, OperandsSelectEntriesCaseSensitively) {
    TempDir dir;
    const std::string archive = kiv_test::copy_fixture("archives/method00.lzh", dir.path());
    const struct {
        std::vector<std::string> operands;
        Listed expected;
    } cases[] = {
        {{"*.txt"}, {true, false, false, false}},
        {{"*.TXT"}, {false, false, false, false}},
        {{"dir00/*"}, {false, false, true, true}},
        {{"notes00-l?.*", "*empty"}, {true, true, false, true}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"l", archive};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        const auto run = run_kiv(args, in(dir));
        // Holds for "*.TXT" too: a listing that selects nothing is still a success.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(listed(run.out) == c.expected) << c.operands[0] << "\n" << run.out;
    }
}

TEST(FrontCli, WithoutOperandsTheNamesComeFromStandardInput) {
    TempDir dir;
    const std::string archive = kiv_test::copy_fixture("archives/method00.lzh", dir.path());
    auto options = in(dir);
    // Lines from standard input work as patterns just like operands. The empty line in the middle
    // neither ends the list nor selects anything.
    options.input = "notes00-l0.txt\n\n*.dat\n";
    const auto run = run_kiv({"l", archive}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(listed(run.out) == (Listed{true, false, true, false})) << run.out;
}

TEST(FrontCli, AddingToRedirectedStandardOutputWritesOnlyTheArchive) {
    TempDir dir;
    kiv_test::write_file(dir / "f.txt", std::string(2000, 'k'));
    // The archive name "-" stands for standard output when adding, so the bytes are captured in
    // run.out and no file called "-" may appear.
    const auto run = run_kiv({"a", "-", "f.txt"}, in(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(kiv_test::file_exists(dir / "-"));
    EXPECT_EQ(run.out.find("Fr"), std::string::npos) << "no progress indicator";
    // What came out is an archive that lists the file.
    auto options = in(dir);
    // The captured bytes go back in through standard input, where "-" means reading; a stray
    // message among them could spoil the archive.
    options.input = run.out;
    const auto listing = run_kiv({"l", "-"}, options);
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("f.txt"), std::string::npos) << listing.out;
}

// The copied arguments stay owned for the whole run, whether the operands
// were replaced by names from standard input or thinned out by the gathering
// (a memory checker in the build turns a lost copy into a failing status).
TEST(FrontCli, CopiedArgumentsOutliveTheOperandList) {
    TempDir dir;
    kiv_test::write_file(dir / "kept.txt", "kept\n");
    // A pipe is neither a file nor a directory to pack, and opening it for reading would wait for
    // a writer. The check is an ASSERT because without the pipe the name would merely be missing,
    // which is a different case.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The pipe stands before the good name and the missing one after it, so the list is thinned
    // out on both sides of kept.txt. Status 2 reports the names left out; the archive is written
    // all the same, as the loop below checks.
    const auto add = run_kiv({"aq", "arc.lzh", "pipe", "kept.txt", "missing"}, in(dir));
    EXPECT_EQ(add.status, 2) << add.err;
    EXPECT_NE(add.err.find("pipe"), std::string::npos) << add.err;

    auto options = in(dir);
    // The second route: no operands, so the names read here take the place of the list, and the
    // pipe is then dropped from it.
    options.input = "pipe\nkept.txt\n";
    const auto add_read = run_kiv({"aq", "again.lzh"}, options);
    EXPECT_EQ(add_read.status, 2) << add_read.err;

    // The listings also run without operands, so this input now serves as their selection.
    options.input = "kept.txt\n";
    for (const char* archive : {"arc.lzh", "again.lzh"}) {
        const auto list = run_kiv({"l", archive}, options);
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find("kept.txt"), std::string::npos) << list.out;
    }
}

} // namespace

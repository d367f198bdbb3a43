// Arguments to flags and operands: the argument forms, standard streams,
// operand names read from standard input, and the operand order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/command_line.h"
#include "commands/add.h"
#include "common/cleanup.h"
#include "common/patmatch.h"
#include "common/thread_count.h"
#include "run_to_end.h"

namespace {

// Runs parse_command_line on a private argv (argv[0] = "kiv").
kiv::CommandLine parse(std::vector<std::string> args) {
    // Both statics hold the strings and pointers of each call until the process ends, so whatever
    // the parsed line may still point to stays valid after parse returns. When the outer vector
    // grows, the inner ones are moved and their strings stay where they are, so earlier pointers
    // hold.
    static std::vector<std::vector<std::string>> keep;
    args.insert(args.begin(), "kiv");
    keep.push_back(args);
    static std::vector<std::vector<char*>> pointers;
    std::vector<char*> argv;
    for (std::string& arg : keep.back()) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pointers.push_back(argv);
    // As for main, the null at the end is not counted: parse({"x", "arc"}) passes argc 3 and an
    // argv of kiv, x, arc and null.
    return kiv::parse_command_line(static_cast<int>(args.size()), pointers.back().data());
}

// Puts a pipe holding `input` on file descriptor 0 for the scope's lifetime.
class PipedStdin {
  public:
    explicit PipedStdin(const std::string& input) {
        // The real standard input is kept under a second descriptor so that the destructor can put
        // it back.
        saved_ = dup(0);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // Small inputs only: the whole text must fit the pipe's buffer.
        EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // The write end must be closed here: while it is open, a reader that has taken the whole
        // text waits for more instead of seeing the end of the file.
        close(fds[1]);
        dup2(fds[0], 0);
        close(fds[0]);
        // stdin may still carry the end-of-file flag from an earlier read, which would hide the
        // text now waiting in the pipe.
        clearerr(stdin);
    }
    ~PipedStdin() {
        // dup2 also closes descriptor 0 as it was, which frees the pipe's read end.
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }

  private:
    int saved_;
};

// Reads names from an in-memory stream.
std::vector<std::string> read_names(const std::string& text) {
    kiv::reset_cleanup_registry();
    std::string buffer = text;
    std::FILE* input = fmemopen(buffer.data(), buffer.size(), "r");
    // fmemopen can fail for a size of 0, so an empty text is read from /dev/null, which gives the
    // end of the file at once.
    if (buffer.empty()) input = fopen("/dev/null", "r");
    std::vector<std::string> names = kiv::read_filenames(input);
    std::fclose(input);
    return names;
}

// Every test starts and ends with the defaults: the globals are process-wide.
class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override { kiv::reset_cleanup_registry(); }
    void TearDown() override { kiv::reset_cleanup_registry(); }
};
// Every test starts and ends with the defaults: the globals are process-wide.
class CommandLineDeath : public ::testing::Test {
  protected:
    void SetUp() override { kiv::reset_cleanup_registry(); }
    void TearDown() override { kiv::reset_cleanup_registry(); }
};
// Every test starts and ends with the defaults: the globals are process-wide.
class ReadFilenames : public ::testing::Test {
  protected:
    void SetUp() override { kiv::reset_cleanup_registry(); }
    void TearDown() override { kiv::reset_cleanup_registry(); }
};
// Every test starts and ends with the defaults: the globals are process-wide.
class SortFiles : public ::testing::Test {
  protected:
    void SetUp() override { kiv::reset_cleanup_registry(); }
    void TearDown() override { kiv::reset_cleanup_registry(); }
};

TEST_F(CommandLine, ArchiveAndOperandsFollowTheCommandWord) {
    // The command word may start with a dash: -a is the same command as a.
    const kiv::CommandLine line = parse({"-a", "arc.lzh", "f", "dir/g"});
    EXPECT_EQ(line.settings.cmd, kiv::CMD_ADD);
    EXPECT_STREQ(line.archive_name, "arc.lzh");
    EXPECT_EQ(line.files, (std::vector<std::string>{"f", "dir/g"}));
    EXPECT_EQ(line.settings.get_filename_from_stdin, 0);
}

TEST_F(CommandLine, ArgumentsAreCopiesOwnedByKiv) {
    std::string word = "xw=out", archive = "arc", operand = "f";
    char* argv[] = {const_cast<char*>("kiv"), word.data(), archive.data(), operand.data(), nullptr};
    const kiv::CommandLine line = kiv::parse_command_line(4, argv);
    EXPECT_NE(line.archive_name, archive.data());
    EXPECT_NE(line.files[0].data(), operand.data());
    // The new text is as long as the old one, so it overwrites the same bytes. Had the settings
    // kept a pointer into the word, behind xw=, it would now read xxx and not out.
    word.assign("xxxxxx");
    EXPECT_STREQ(line.settings.extract_directory, "out");
}

// A lone argument is an archive name even when it reads like a command: -v lists an archive called
// -v and leaves verbose_listing at 0. The empty pipe takes the place of the real standard input,
// which would be read for names when there are no operands.
TEST_F(CommandLine, OneArgumentIsAnArchiveToList) {
    for (const char* name : {"x", "a", "-v", "arc.lzh"}) {
        PipedStdin input("");
        const kiv::CommandLine line = parse({name});
        EXPECT_EQ(line.settings.cmd, kiv::CMD_LIST) << name;
        EXPECT_EQ(line.settings.verbose_listing, 0) << name;
        EXPECT_STREQ(line.archive_name, name);
        EXPECT_EQ(line.files.size(), 0u) << name;
    }
}

TEST_F(CommandLine, WithoutOperandsNamesComeFromANonTerminalStdin) {
    {
        // The names keep the order they came in, b ahead of a, and the empty line between them is
        // dropped.
        PipedStdin input("b\n\na\n");
        const kiv::CommandLine line = parse({"x", "arc"});
        EXPECT_EQ(line.settings.get_filename_from_stdin, 1);
        EXPECT_EQ(line.files, (std::vector<std::string>{"b", "a"}));
    }
    {
        PipedStdin input("name\n");
        const kiv::CommandLine line = parse({"arc"});
        EXPECT_EQ(line.settings.get_filename_from_stdin, 1);
        EXPECT_EQ(line.files, (std::vector<std::string>{"name"}));
    }
    {
        // Operands on the command line: standard input is left alone.
        PipedStdin input("name\n");
        const kiv::CommandLine line = parse({"x", "arc", "f"});
        EXPECT_EQ(line.settings.get_filename_from_stdin, 0);
        EXPECT_EQ(line.files, (std::vector<std::string>{"f"}));
    }
}

// With - as the archive to read, standard input carries the archive's bytes, so these commands
// must not take names from it: the name waiting in the pipe stays out of files.
TEST_F(CommandLine, ArchiveDashIsStandardInputNotAListOfNames) {
    for (const char* word : {"x", "l", "t", "p", "d"}) {
        PipedStdin input("name\n");
        const kiv::CommandLine line = parse({word, "-"});
        EXPECT_EQ(line.settings.get_filename_from_stdin, 0) << word;
        EXPECT_EQ(line.files.size(), 0u) << word;
    }
    // The adding commands write a "-" archive to standard output: standard
    // input holds the names, as for a named archive.
    for (const char* word : {"a", "u", "m", "c"}) {
        PipedStdin input("name\n");
        const kiv::CommandLine line = parse({word, "-"});
        EXPECT_TRUE(line.settings.get_filename_from_stdin) << word;
        EXPECT_EQ(line.files, (std::vector<std::string>{"name"})) << word;
    }
    {
        PipedStdin input("");
        const kiv::CommandLine line = parse({"-"});
        EXPECT_EQ(line.settings.cmd, kiv::CMD_LIST);
        EXPECT_EQ(line.settings.get_filename_from_stdin, 0);
    }
}

TEST_F(CommandLine, AddingToStandardOutputIsQuietUnlessItIsATerminal) {
    // The settings say what the command line says; the adding run is what
    // goes quietly.
    const int expected = isatty(STDOUT_FILENO) ? 0 : 1;
    const kiv::CommandLine add = parse({"a", "-", "f"});
    EXPECT_EQ(add.settings.quiet, 0);
    EXPECT_EQ(kiv::add_run_for(add.settings, add.archive_name).quiet, expected);
    // A named archive leaves standard output free for messages, so the same settings give a run
    // that is not quiet.
    EXPECT_EQ(kiv::add_run_for(add.settings, "arc.lzh").quiet, 0);
    const kiv::CommandLine extract = parse({"x", "-", "f"});
    EXPECT_EQ(extract.settings.quiet, 0);
}

// Sets KIV_THREADS (or unsets it, for null) for the scope's lifetime.
class ThreadsVariable {
  public:
    explicit ThreadsVariable(const char* value) {
        // The old value is copied because setenv or unsetenv may change or invalidate the string
        // that getenv returned.
        if (const char* old = std::getenv("KIV_THREADS")) saved_ = old;
        if (value != nullptr)
            setenv("KIV_THREADS", value, 1);
        else
            unsetenv("KIV_THREADS");
    }
    ~ThreadsVariable() {
        if (saved_.empty())
            unsetenv("KIV_THREADS");
        else
            setenv("KIV_THREADS", saved_.c_str(), 1);
    }

  private:
    std::string saved_;
};

// Long options come before the command word and leave the rest of the line
// as it reads without them.
TEST_F(CommandLine, LongOptionsBeforeTheCommandWord) {
    // A repeated --exclude adds to the list in the order given. In lv, l is the list command and
    // the v behind it sets verbose to 1.
    const kiv::CommandLine line =
        parse({"--exclude=*.o", "--null", "--exclude=build", "--names", "lv", "arc", "f"});
    EXPECT_EQ(line.settings.exclude, (std::vector<std::string>{"*.o", "build"}));
    EXPECT_TRUE(line.settings.null_separated);
    EXPECT_TRUE(line.settings.names_only);
    EXPECT_EQ(line.settings.cmd, kiv::CMD_LIST);
    EXPECT_EQ(line.settings.verbose, 1);
    EXPECT_STREQ(line.archive_name, "arc");
    EXPECT_EQ(line.files, (std::vector<std::string>{"f"}));

    // The second parse has no long options and must find none left over from the first.
    const kiv::CommandLine plain = parse({"a", "arc", "f"});
    EXPECT_TRUE(plain.settings.exclude.empty());
    EXPECT_FALSE(plain.settings.null_separated);
    EXPECT_FALSE(plain.settings.names_only);
}

TEST_F(CommandLine, AfterTheCommandWordLongOptionsAreOperands) {
    // The command word a ends the search for long options, so the next argument is the archive
    // name whatever it looks like, and the rest are files.
    const kiv::CommandLine line = parse({"a", "--exclude=x", "--null", "--names"});
    EXPECT_TRUE(line.settings.exclude.empty());
    EXPECT_FALSE(line.settings.null_separated);
    EXPECT_STREQ(line.archive_name, "--exclude=x");
    EXPECT_EQ(line.files, (std::vector<std::string>{"--null", "--names"}));
}

TEST_F(CommandLine, DoubleDashEndsTheLongOptions) {
    {
        PipedStdin input("");
        // The -- itself is dropped, and the single argument left is the archive to list. Without
        // it, --x would be an unknown option.
        const kiv::CommandLine line = parse({"--", "--x"});
        EXPECT_EQ(line.settings.cmd, kiv::CMD_LIST);
        EXPECT_STREQ(line.archive_name, "--x");
    }
    {
        PipedStdin input("");
        // -h and --version after "--" are names too.
        EXPECT_STREQ(parse({"--", "-h"}).archive_name, "-h");
        EXPECT_STREQ(parse({"--null", "--", "--version"}).archive_name, "--version");
    }
    // The first -- comes ahead of the command word and is a separator. The second comes after the
    // archive name, so it is a file name.
    const kiv::CommandLine add = parse({"--exclude=b", "--", "a", "--x.lzh", "--", "f"});
    EXPECT_EQ(add.settings.cmd, kiv::CMD_ADD);
    EXPECT_EQ(add.settings.exclude, std::vector<std::string>{"b"});
    EXPECT_STREQ(add.archive_name, "--x.lzh");
    EXPECT_EQ(add.files, (std::vector<std::string>{"--", "f"}));
}

TEST_F(CommandLine, NullSeparatedNamesFromStandardInput) {
    // The length, 26, is given because the text holds NUL bytes, at which a string made from the
    // plain literal would stop. The newline and the leading blank stay in their names, the empty
    // name between two NULs is dropped, and the last name needs no NUL after it.
    PipedStdin input(std::string("new\nline\0 lead blank\0\0last", 26));
    const kiv::CommandLine line = parse({"--null", "x", "arc"});
    EXPECT_EQ(line.settings.get_filename_from_stdin, 1);
    EXPECT_EQ(line.files, (std::vector<std::string>{"new\nline", " lead blank", "last"}));
    EXPECT_EQ(line.refused_names, 0);
}

TEST_F(CommandLine, ThreadsOptionWinsOverTheVariable) {
    // The option decides even when the variable is junk or holds a larger or smaller number, and
    // 999 comes out as max_thread_count instead of being refused.
    const struct {
        const char* variable; // null: not set
        const char* option;   // null: not given
        unsigned threads;     // 0: the processor count
    } cases[] = {
        {"5", "3", 3},
        {"5", nullptr, 5},
        {nullptr, "3", 3},
        {"junk", "2", 2},
        {"1", "8", 8},
        {"8", "1", 1},
        {"5", "999", kiv::max_thread_count},
        {nullptr, nullptr, 0},
    };
    // The expected count comes from thread_count_for, with null for an unset variable, and not
    // straight from sysconf, so a limit that it puts on the processor count is part of the
    // expected value.
    const unsigned processors = kiv::thread_count_for(nullptr, sysconf(_SC_NPROCESSORS_ONLN));
    for (const auto& c : cases) {
        // The variable is set before parse reads it and put back at the end of each round, so no
        // case sees the one before.
        const ThreadsVariable variable(c.variable);
        std::vector<std::string> args;
        if (c.option != nullptr) args.push_back(std::string("--threads=") + c.option);
        for (const char* arg : {"x", "arc", "f"}) args.emplace_back(arg);
        EXPECT_EQ(parse(args).settings.threads, c.threads == 0 ? processors : c.threads)
            << (c.variable ? c.variable : "unset") << " / " << (c.option ? c.option : "none");
    }
}

TEST_F(CommandLineDeath, MisspeltOrMalformedLongOptionsAreUsageErrors) {
    // The patterns are anchored at both ends, so the message must be the whole error output. Names
    // match exactly, so --Null is unknown; a value counts only behind an equals sign, so --exclude
    // x lacks one; and --names=1 is unknown because --names takes no value.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--exclud=x", "a", "arc", "f"}, "^Kiv: Error: Unknown option --exclud=x\n$"},
        {{"--x"}, "^Kiv: Error: Unknown option --x\n$"}, // never an archive name
        {{"--Null", "l", "arc"}, "^Kiv: Error: Unknown option --Null\n$"},
        {{"---", "l", "arc"}, "^Kiv: Error: Unknown option ---\n$"},
        {{"--names=1", "l", "arc"}, "^Kiv: Error: Unknown option --names=1\n$"},
        {{"--exclude", "x", "a", "arc"}, "^Kiv: Error: Missing value for option --exclude\n$"},
        {{"--threads", "l", "arc"}, "^Kiv: Error: Missing value for option --threads\n$"},
        {{"--exclude=", "a", "arc", "f"}, "^Kiv: Error: Empty pattern for option --exclude=\n$"},
        {{"--threads=0", "l", "arc"}, "^Kiv: Error: Bad thread count for option --threads=0\n$"},
        {{"--threads=-2", "l", "arc"}, "^Kiv: Error: Bad thread count for option --threads=-2\n$"},
        {{"--threads=2x", "l", "arc"}, "^Kiv: Error: Bad thread count for option --threads=2x\n$"},
        {{"--threads=", "l", "arc"}, "^Kiv: Error: Bad thread count for option --threads=\n$"},
        {{"--names", "x", "arc"},
         "^Kiv: Error: Option only for the list commands l and v: --names\n$"},
    };
    for (const auto& c : cases) {
        // EXPECT_EXIT runs the statement in a child process, so a parse that ends the program ends
        // just the child and the loop goes on.
        EXPECT_EXIT(kiv_test::exit_as_kiv([&] { parse(c.args); }), ::testing::ExitedWithCode(1),
                    c.message)
            << c.args.front();
    }
    // Options alone, or ended by "--" with nothing after: the usage.
    for (const auto& args : {std::vector<std::string>{"--null"}, {"--"}, {"--names", "--"}}) {
        // This pattern is not anchored, so the rest of the usage text may follow these first
        // words.
        EXPECT_EXIT(kiv_test::exit_as_kiv([&] { parse(args); }), ::testing::ExitedWithCode(1),
                    "usage: kiv ")
            << args.front();
    }
}

TEST_F(CommandLineDeath, NoArgumentPrintsTheUsage) {
    // parse still puts kiv in front, so this is a call with argc 1.
    EXPECT_EXIT(kiv_test::exit_as_kiv([&] { parse({}); }), ::testing::ExitedWithCode(1),
                "usage: kiv ");
}

TEST_F(CommandLineDeath, VersionEndsWithStatusOne) {
    EXPECT_EXIT(kiv_test::exit_as_kiv([&] { parse({"--version"}); }), ::testing::ExitedWithCode(1),
                "^kiv version " KIV_VERSION "\n$");
    // The command word and archive behind --version change nothing: the version is printed and the
    // run ends before a command could start.
    EXPECT_EXIT(kiv_test::exit_as_kiv([&] {
                    parse({"--version", "a", "arc"});
                }),
                ::testing::ExitedWithCode(1), "^kiv version " KIV_VERSION "\n$");
}

TEST_F(ReadFilenames, OneNameALineWithoutEmptyLines) {
    // A blank inside a line belongs to the name, and the last line counts even without its
    // newline.
    EXPECT_EQ(read_names("a\nb c\n\n\nd"), (std::vector<std::string>{"a", "b c", "d"}));
    EXPECT_EQ(read_names(""), std::vector<std::string>{});
    EXPECT_EQ(read_names("\n\n"), std::vector<std::string>{});
}

TEST_F(ReadFilenames, LongLinesArriveInPiecesOf255) {
    const std::string long_name(300, 'n');
    // The line of 300 characters gives two names, of 255 and 45 characters, so the list has three
    // entries with x.
    const auto names = read_names(long_name + "\nx\n");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], std::string(255, 'n'));
    EXPECT_EQ(names[1], std::string(45, 'n'));
    EXPECT_EQ(names[2], "x");
    // A line of exactly 255 characters leaves only its newline, which is empty.
    EXPECT_EQ(read_names(std::string(255, 'm') + "\ny\n"),
              (std::vector<std::string>{std::string(255, 'm'), "y"}));
}

// A NUL byte would cut a name short: its whole line is refused, with the
// line's number, and the lines around it are read as usual.
TEST_F(ReadFilenames, LinesHoldingANulByteAreRefused) {
    const struct {
        std::string text;
        std::vector<std::string> names;
        int refused;
        std::string err;
    } cases[] = {
        {std::string("a\nb\0c\nd\n", 8),
         {"a", "d"},
         1,
         "Kiv: Error: Name with a NUL byte refused, standard input line 2\n"},
        {std::string("\0\n\nx\0", 5),
         {},
         2,
         "Kiv: Error: Name with a NUL byte refused, standard input line 1\n"
         "Kiv: Error: Name with a NUL byte refused, standard input line 3\n"},
        // A long line is refused whole, whichever piece holds the NUL.
        {std::string(300, 'n') + std::string("\0\ny\n", 4),
         {"y"},
         1,
         "Kiv: Error: Name with a NUL byte refused, standard input line 1\n"},
    };
    for (const auto& c : cases) {
        kiv::reset_cleanup_registry();
        std::string buffer = c.text;
        std::FILE* input = fmemopen(buffer.data(), buffer.size(), "r");
        ASSERT_NE(input, nullptr);
        testing::internal::CaptureStderr();
        // No count can be -1, so the comparison below fails if read_filenames does not set the
        // value.
        int refused = -1;
        const std::vector<std::string> names = kiv::read_filenames(input, &refused);
        const std::string err = testing::internal::GetCapturedStderr();
        std::fclose(input);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(ReadFilenames, TheListGrowsPastItsFirst257Names) {
    std::string text;
    std::vector<std::string> expected;
    // 600 names go well past the 257 in the test's name, and the comparison also checks that
    // growing keeps them in order.
    for (int i = 0; i < 600; ++i) {
        expected.push_back("file" + std::to_string(i));
        text += expected.back() + "\n";
    }
    EXPECT_EQ(read_names(text), expected);
}

TEST_F(ReadFilenames, NullSeparatedNamesKeepNewlinesBlanksAndLength) {
    const auto read = [](const std::string& text) {
        std::string buffer = text;
        std::FILE* input = buffer.empty() ? std::fopen("/dev/null", "r")
                                          : fmemopen(buffer.data(), buffer.size(), "r");
        std::vector<std::string> names = kiv::read_null_separated_names(input);
        std::fclose(input);
        return names;
    };
    const std::string long_name(300, 'n'); // one name, however long
    // The 9 bytes hold two names with their NULs and one NUL more, whose empty name is dropped.
    // The 300 characters behind them stay one name, where the line reader would cut them at 255.
    EXPECT_EQ(read(std::string("a\nb\0 c \0\0", 9) + long_name),
              (std::vector<std::string>{"a\nb", " c ", long_name}));
    EXPECT_EQ(read(""), std::vector<std::string>{});
    EXPECT_EQ(read(std::string("\0\0", 2)), std::vector<std::string>{});
    // A newline does not separate names here, so alone it is a name of one character.
    EXPECT_EQ(read("\n"), std::vector<std::string>{"\n"});
}

TEST_F(SortFiles, ByteOrderOrCaseFoldedWithG) {
    // Without folding, capitals come first, B (0x42) before a (0x61), and a/b comes before ab
    // because the slash is 0x2f and b is 0x62.
    const struct {
        int generic;
        std::vector<std::string> in, out;
    } cases[] = {
        {0, {"b", "B", "a"}, {"B", "a", "b"}},
        {0, {"ab", "a", "abc", "a/b"}, {"a", "a/b", "ab", "abc"}},
        // Bytes above 0x7f sort after ASCII (unsigned comparison).
        {0, {"\xe9", "z", "A"}, {"A", "z", "\xe9"}},
        {1, {"c", "B", "a"}, {"a", "B", "c"}},
        {1, {"_", "a"}, {"a", "_"}}, // 'a' folds to 'A' (0x41) < '_' (0x5f)
    };
    for (const auto& c : cases) {
        std::vector<std::string> files = c.in;
        kiv::sort_by_ascii(files, c.generic != 0);
        EXPECT_EQ(files, c.out);
    }
}

TEST_F(SortFiles, FoldedComparisonTreatsCasesAsEqual) {
    const char* pairs[][2] = {{"abc", "ABC"}, {"b", "B"}};
    for (auto& pair : pairs) EXPECT_EQ(kiv::compare_by_ascii(pair[0], pair[1], true), 0);
    const char* shorter[] = {"ab", "abc"};
    // A name that is the beginning of a longer one sorts before it.
    EXPECT_LT(kiv::compare_by_ascii(shorter[0], shorter[1], true), 0);
    // Without folding the first pair is no longer equal: ABC comes before abc, as A is 0x41 and a
    // is 0x61.
    EXPECT_LT(kiv::compare_by_ascii(pairs[0][1], pairs[0][0], false), 0);
}

} // namespace

// The long options seen from the commands: --exclude while files are
// gathered (a, u, m, c, names from standard input) and while entries are
// selected (l, x, t, p, d); --null for the names on standard input; --names
// for a plain list of the entries.
#include "extract_archive_builder.h"
#include "harness.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

using kiv_test::file_exists;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;
using Names = std::vector<std::string>;
using namespace std::string_literals;

void set_mtime(const std::string& path, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

RunResult kiv_in(const std::string& dir, const std::vector<std::string>& args,
                 const std::string& input = "", const char* threads = "1") {
    RunOptions options;
    options.cwd = dir;
    options.input = input;
    options.stdin_null = input.empty();
    options.env = {"KIV_THREADS="s + threads};
    return run_kiv(args, options);
}

// The names --names lists, one a line.
Names names_of(const std::string& dir, const std::string& archive) {
    const RunResult list = kiv_in(dir, {"--names", "l", archive});
    EXPECT_EQ(list.status, 0) << list.err;
    Names names;
    std::size_t start = 0;
    for (std::size_t end; (end = list.out.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(list.out.substr(start, end - start));
    EXPECT_EQ(start, list.out.size()) << "every name ends with a newline";
    return names;
}

// A small tree, every time stamp fixed so that archives of it compare byte
// for byte.
//   top.o  src/a.c  src/a.o  src/build/b.c  src/build/deep/d.c  src/keep/k.c
void make_tree(const TempDir& dir) {
    for (const char* d : {"src", "src/build", "src/build/deep", "src/keep"})
        ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0) << d;
    const std::vector<std::string> files = {
        "top.o", "src/a.c", "src/a.o", "src/build/b.c", "src/build/deep/d.c", "src/keep/k.c"};
    for (const std::string& f : files) write_file(dir / f, "contents of " + f + "\n");
    for (const std::string& f : files) set_mtime(dir / f, 1000000000);
    for (const char* d : {"src/build/deep", "src/build", "src/keep", "src"})
        set_mtime(dir / d, 1000000000);
}

const Names whole_tree = {"src/",
                          "src/a.c",
                          "src/a.o",
                          "src/build/",
                          "src/build/b.c",
                          "src/build/deep/",
                          "src/build/deep/d.c",
                          "src/keep/",
                          "src/keep/k.c",
                          "top.o"};

// What the adding commands gather with --exclude, from operands, from
// directories they walk and from standard input, with one thread and with
// several (the option --threads=4 over KIV_THREADS=1): the same entries, the
// same archive, status 0, nothing on standard error.
TEST(Exclude, AddingLeavesOutWhatMatchesAndAllBelowIt) {
    const struct {
        const char* what;
        std::vector<std::string> args; // the archive is arc.lzh
        std::string input;             // names on standard input
        Names names;                   // empty: no archive made
    } cases[] = {
        {"files by pattern",
         {"--exclude=*.o", "a", "arc.lzh", "src", "top.o"},
         "",
         {"src/", "src/a.c", "src/build/", "src/build/b.c", "src/build/deep/", "src/build/deep/d.c",
          "src/keep/", "src/keep/k.c"}},
        {"a directory and all below it",
         {"--exclude=build", "a", "arc.lzh", "src", "top.o"},
         "",
         {"src/", "src/a.c", "src/a.o", "src/keep/", "src/keep/k.c", "top.o"}},
        {"a directory by its whole path",
         {"--exclude=src/build", "a", "arc.lzh", "src", "top.o"},
         "",
         {"src/", "src/a.c", "src/a.o", "src/keep/", "src/keep/k.c", "top.o"}},
        {"a whole path from ./",
         {"--exclude=src/build", "a", "arc.lzh", "./src"},
         "",
         {"./src/", "./src/a.c", "./src/a.o", "./src/keep/", "./src/keep/k.c"}},
        {"patterns add up",
         {"--exclude=deep", "--exclude=*.o", "--exclude=k?c", "a", "arc.lzh", "src", "top.o"},
         "",
         {"src/", "src/a.c", "src/build/", "src/build/b.c", "src/keep/"}},
        {"a single character",
         {"--exclude=?.c", "a", "arc.lzh", "src", "top.o"},
         "",
         {"src/", "src/a.o", "src/build/", "src/build/deep/", "src/keep/", "top.o"}},
        {"case is kept", {"--exclude=*.C", "a", "arc.lzh", "src", "top.o"}, "", whole_tree},
        {"an operand below an excluded directory",
         {"--exclude=build", "a", "arc.lzh", "src/build/b.c", "src/keep/k.c"},
         "",
         {"src/keep/k.c"}},
        {"every operand",
         {"--exclude=src", "--exclude=*.o", "a", "arc.lzh", "src", "top.o"},
         "",
         {}},
        {"names from standard input",
         {"--exclude=*.o", "a", "arc.lzh"},
         "src/a.c\nsrc/a.o\ntop.o\nsrc/keep\n",
         {"src/a.c", "src/keep/", "src/keep/k.c"}},
        {"names from standard input below an excluded directory",
         {"--exclude=build", "a", "arc.lzh"},
         "src/build/b.c\nsrc/build\nsrc/keep/k.c\n",
         {"src/keep/k.c"}},
        {"reconstruct",
         {"--exclude=keep", "c", "arc.lzh", "src"},
         "",
         {"src/", "src/a.c", "src/a.o", "src/build/", "src/build/b.c", "src/build/deep/",
          "src/build/deep/d.c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string archives[2];
        for (int threads = 0; threads < 2; ++threads) {
            TempDir dir;
            make_tree(dir);
            std::vector<std::string> args = c.args;
            if (threads == 1) args.insert(args.begin(), "--threads=4");
            const RunResult add = kiv_in(dir.path(), args, c.input);
            EXPECT_EQ(add.status, 0) << add.err;
            EXPECT_EQ(add.err, "");
            if (c.names.empty()) {
                EXPECT_FALSE(file_exists(dir / "arc.lzh"));
                continue;
            }
            EXPECT_EQ(names_of(dir.path(), "arc.lzh"), c.names);
            archives[threads] = read_file(dir / "arc.lzh");
        }
        EXPECT_EQ(archives[0], archives[1]) << "the same archive whatever the thread count";
    }
}

// An excluded directory is not walked: a named pipe inside it (which a walk
// reports and leaves out, status 2) goes unseen, with one thread or several.
TEST(Exclude, AnExcludedDirectoryIsNeverWalked) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        make_tree(dir);
        ASSERT_EQ(mkfifo((dir / "src/build/pipe").c_str(), 0644), 0);
        const RunResult walked = kiv_in(dir.path(), {"a", "walked.lzh", "src"}, "", threads);
        EXPECT_EQ(walked.status, 2);
        EXPECT_NE(walked.err.find("Cannot archive \"src/build/pipe\""), std::string::npos)
            << walked.err;
        for (const char* pattern : {"--exclude=build", "--exclude=pipe", "--exclude=src/build/*"}) {
            const RunResult add = kiv_in(dir.path(), {pattern, "a", "arc.lzh", "src"}, "", threads);
            EXPECT_EQ(add.status, 0) << pattern << ": " << add.err;
            EXPECT_EQ(add.err, "") << pattern;
        }
    }
}

// u adds no excluded file, from operands or from the archive's own names;
// their old entries stay as they were.
TEST(Exclude, UpdateLeavesExcludedEntriesAsTheyWere) {
    for (const bool operands : {true, false}) {
        SCOPED_TRACE(operands ? "operands" : "names from the archive");
        TempDir dir;
        make_tree(dir);
        ASSERT_EQ(kiv_in(dir.path(), {"a", "arc.lzh", "src"}).status, 0);
        for (const char* f : {"src/a.c", "src/a.o", "src/build/b.c"}) {
            write_file(dir / f, "newer contents\n");
            set_mtime(dir / f, 1000000100);
        }
        std::vector<std::string> args = {"--exclude=*.o", "--exclude=build", "u", "arc.lzh"};
        if (operands) args.push_back("src");
        const RunResult update = kiv_in(dir.path(), args);
        EXPECT_EQ(update.status, 0) << update.err;
        EXPECT_EQ(update.err, "");
        EXPECT_EQ(names_of(dir.path(), "arc.lzh"), Names(whole_tree.begin(), whole_tree.end() - 1));
        const auto printed = [&](const char* name) {
            return kiv_in(dir.path(), {"pq", "arc.lzh", name}).out;
        };
        EXPECT_EQ(printed("src/a.c"), "newer contents\n");
        EXPECT_EQ(printed("src/a.o"), "contents of src/a.o\n");
        EXPECT_EQ(printed("src/build/b.c"), "contents of src/build/b.c\n");
    }
}

// m never removes an excluded file, nor the directories that still hold
// one; that is no failure.
TEST(Exclude, MoveNeverRemovesAnExcludedFile) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::set<std::string> left; // what is left of src and top.o
    } cases[] = {
        {"files by pattern",
         {"--exclude=*.o", "m", "arc.lzh", "src", "top.o"},
         {"src", "src/a.o", "top.o"}},
        {"a directory",
         {"--exclude=build", "m", "arc.lzh", "src", "top.o"},
         {"src", "src/build", "src/build/b.c", "src/build/deep", "src/build/deep/d.c"}},
        {"deep inside",
         {"--exclude=d.c", "m", "arc.lzh", "src"},
         {"src", "src/build", "src/build/deep", "src/build/deep/d.c", "top.o"}},
        {"an operand",
         {"--exclude=top.o", "m", "arc.lzh", "src/a.c", "top.o"},
         {"src", "src/a.o", "src/build", "src/build/b.c", "src/build/deep", "src/build/deep/d.c",
          "src/keep", "src/keep/k.c", "top.o"}},
        {"nothing matches", {"--exclude=nothing", "m", "arc.lzh", "src", "top.o"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_tree(dir);
        const RunResult move = kiv_in(dir.path(), c.args);
        EXPECT_EQ(move.status, 0) << move.err;
        EXPECT_EQ(move.err, "");
        std::set<std::string> left;
        for (const std::string& f : whole_tree) {
            std::string name = f;
            if (name.back() == '/') name.pop_back();
            if (file_exists(dir / name)) left.insert(name);
        }
        EXPECT_EQ(left, c.left);
        // What is left is what the archive lacks.
        for (const std::string& name : names_of(dir.path(), "arc.lzh")) {
            if (name.back() != '/') {
                EXPECT_FALSE(file_exists(dir / name)) << name;
            }
        }
    }
    // Without executing: no removal of an excluded file or of the directory
    // holding it is announced.
    TempDir dir;
    make_tree(dir);
    const RunResult dry = kiv_in(dir.path(), {"--exclude=*.o", "mnv", "arc.lzh", "src", "top.o"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("REMOVE FILE src/a.c."), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("REMOVE DIRECTORY src/keep"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("a.o"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("REMOVE DIRECTORY src\n"), std::string::npos) << dry.out;
}

// For the commands that read an archive, the same patterns deselect entries.
TEST(Exclude, ReadingCommandsSkipExcludedEntries) {
    TempDir dir;
    make_tree(dir);
    ASSERT_EQ(kiv_in(dir.path(), {"a", "arc.lzh", "src", "top.o"}).status, 0);
    ASSERT_EQ(names_of(dir.path(), "arc.lzh"), whole_tree);

    const RunResult list = kiv_in(dir.path(), {"--exclude=build", "--exclude=*.o", "l", "arc.lzh"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.find("build"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(".o\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" Total         4 files"), std::string::npos) << list.out;

    const RunResult names = kiv_in(dir.path(), {"--exclude=src/keep", "--names", "l", "arc.lzh"});
    EXPECT_EQ(names.out, "src/\nsrc/a.c\nsrc/a.o\nsrc/build/\nsrc/build/b.c\nsrc/build/deep/\n"
                         "src/build/deep/d.c\ntop.o\n");

    TempDir out;
    const RunResult extract =
        kiv_in(out.path(), {"--exclude=*.o", "--exclude=deep", "x", dir / "arc.lzh"});
    EXPECT_EQ(extract.status, 0) << extract.err;
    for (const char* f : {"src/a.c", "src/build/b.c", "src/keep/k.c"})
        EXPECT_TRUE(file_exists(out / f)) << f;
    for (const char* f : {"top.o", "src/a.o", "src/build/deep"})
        EXPECT_FALSE(file_exists(out / f)) << f;

    const RunResult test = kiv_in(dir.path(), {"--exclude=build", "tv", "arc.lzh"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(test.out.find("build"), std::string::npos) << test.out;
    EXPECT_NE(test.out.find("src/keep/k.c"), std::string::npos) << test.out;

    const RunResult print = kiv_in(dir.path(), {"--exclude=a.c", "pq", "arc.lzh", "src/a.*"});
    EXPECT_EQ(print.out, "contents of src/a.o\n");

    const RunResult remove = kiv_in(dir.path(), {"--exclude=*.c", "d", "arc.lzh", "src/*"});
    EXPECT_EQ(remove.status, 0) << remove.err;
    EXPECT_EQ(names_of(dir.path(), "arc.lzh"),
              (Names{"src/a.c", "src/build/b.c", "src/build/deep/d.c", "src/keep/k.c", "top.o"}));
}

// --null: names on standard input end with NUL, so that newlines, leading
// and trailing blanks are parts of names; for adding and for reading.
TEST(NullNames, NamesHoldingNewlinesAndBlanks) {
    TempDir dir;
    const Names odd = {" lead blank.txt", "new\nline.txt", "trail blank "};
    for (const std::string& name : odd) write_file(dir / name, "[" + name + "]");
    ASSERT_EQ(mkdir((dir / "dir with\nnewline").c_str(), 0755), 0);
    write_file(dir / "dir with\nnewline/inner file", "inner");
    write_file(dir / "new", "a different file");

    const std::string list = "new\nline.txt\0 lead blank.txt\0\0trail blank \0dir with\nnewline"s;
    const RunResult add = kiv_in(dir.path(), {"--null", "a", "arc.lzh"}, list);
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, "");
    const RunResult names = kiv_in(dir.path(), {"--null", "--names", "l", "arc.lzh"});
    EXPECT_EQ(names.status, 0) << names.err;
    EXPECT_EQ(names.out, " lead blank.txt\0dir with\nnewline/\0dir with\nnewline/inner file\0"
                         "new\nline.txt\0trail blank \0"s);
    // Without --null the newline parts are names of their own (and "line.txt"
    // does not exist); the NUL bytes are refused.
    const RunResult lines = kiv_in(dir.path(), {"a", "lines.lzh"}, list);
    EXPECT_EQ(lines.status, 2);

    const RunResult excluded =
        kiv_in(dir.path(), {"--null", "--exclude=*newline", "a", "ex.lzh"}, list);
    EXPECT_EQ(excluded.status, 0) << excluded.err;
    EXPECT_EQ(kiv_in(dir.path(), {"--null", "--names", "l", "ex.lzh"}).out,
              " lead blank.txt\0new\nline.txt\0trail blank \0"s);

    TempDir out;
    const RunResult extract = kiv_in(out.path(), {"--null", "x", dir / "arc.lzh"},
                                     "new\nline.txt\0dir with\nnewline/*\0"s);
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(kiv_test::names_in(out.path()),
              (std::set<std::string>{"new\nline.txt", "dir with\nnewline"}));
    EXPECT_EQ(read_file(out / "new\nline.txt"), "[new\nline.txt]");
    EXPECT_TRUE(file_exists(out / "dir with\nnewline/inner file"));
}

std::string control_names_archive() {
    using kiv_test::file_entry;
    return kiv_test::build_archive(
        {file_entry("esc\x1b[2Jclear.txt", "1"), file_entry("tab\tand\rcr.txt", "2"),
         file_entry("dir/plain.txt", "3"), kiv_test::directory_entry("dir/"),
         file_entry("utf8-\xe3\x81\x82.txt", "4")});
}

// --names prints the stored names and nothing else: the bytes as stored on
// a pipe, control bytes as '?' on a terminal; with --null each ends with NUL.
TEST(NamesOnly, StoredNamesAloneOnAPipeAndSafelyOnATerminal) {
    TempDir dir;
    write_file(dir / "arc.lzh", control_names_archive());
    const std::string stored =
        "esc\x1b[2Jclear.txt\ntab\tand\rcr.txt\ndir/plain.txt\ndir/\nutf8-\xe3\x81\x82.txt\n";
    for (const char* command : {"l", "v", "lv", "lq", "-l"}) {
        const RunResult list = kiv_in(dir.path(), {"--names", command, "arc.lzh"});
        EXPECT_EQ(list.status, 0) << command << ": " << list.err;
        EXPECT_EQ(list.out, stored) << command;
        EXPECT_EQ(list.err, "") << command;
    }
    EXPECT_EQ(
        kiv_in(dir.path(), {"--names", "--null", "l", "arc.lzh"}).out,
        "esc\x1b[2Jclear.txt\0tab\tand\rcr.txt\0dir/plain.txt\0dir/\0utf8-\xe3\x81\x82.txt\0"s);
    // Operands select, as for the table.
    EXPECT_EQ(kiv_in(dir.path(), {"--names", "l", "arc.lzh", "dir/*", "*.zip"}).out,
              "dir/plain.txt\ndir/\n");
    // Names from standard input, NUL-separated.
    EXPECT_EQ(kiv_in(dir.path(), {"--null", "--names", "l", "arc.lzh"}, "dir/\0tab*\0"s).out,
              "tab\tand\rcr.txt\0dir/\0"s);

    const kiv_test::TerminalRun screen =
        kiv_test::run_on_terminal({"--names", "l", "arc.lzh"}, dir.path());
    EXPECT_EQ(screen.status, 0) << screen.screen;
    // The terminal turns each line end into "\r\n".
    EXPECT_EQ(screen.screen, "esc?[2Jclear.txt\r\ntab?and?cr.txt\r\ndir/plain.txt\r\ndir/\r\n"
                             "utf8-\xe3\x81\x82.txt\r\n");
}

} // namespace

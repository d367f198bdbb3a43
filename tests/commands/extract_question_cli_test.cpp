// The overwrite question on a terminal: kiv runs on a pseudo-terminal and
// each answer is typed once the question has appeared.
#include "extract_archive_builder.h"
#include "harness.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kiv_test::build_archive;
using kiv_test::file_entry;
using kiv_test::link_entry;
using kiv_test::run_on_terminal;
using kiv_test::TempDir;
using kiv_test::TerminalRun;
using kiv_test::TestEntry;

// Runs kiv's extract command where files named in the archive already exist, and checks which of
// them each typed answer replaces. A test builds an archive in a fresh TempDir, writes the
// existing files, then hands run_on_terminal the command, the directory, this prompt text and the
// answers. The TerminalRun that comes back gives the exit status, the screen text and the number
// of questions, and the files are then read back from disk. Where time stamps decide the outcome,
// set_mtime has to come after the file is written.
constexpr const char* question = "OverWrite ?(Yes/[No]/All/Skip) ";

// Access and modification time get the same whole second. Call it after the last write to the
// file, because a write moves the modification time to the present.
void set_mtime(const std::string& path, time_t when) {
    utimbuf times{when, when};
    utime(path.c_str(), &times);
}

struct AnswerCase {
    const char* label;
    // Each string carries its own newline, since a terminal in line mode hands input over a line
    // at a time. The character \x04 stands alone because on an empty line the terminal turns it
    // into end of input.
    std::vector<std::string> answers;
    bool overwritten;
    // Prompts expected in the whole run. An answer that is not understood adds one: "maybe" and
    // then "y" make 2.
    int questions;
};

// GoogleTest finds this by argument-dependent lookup and names the case by its label in failure
// messages.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.label;
}

class OverwriteAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(OverwriteAnswer, DecidesForTheExistingFile) {
    const AnswerCase& c = GetParam();
    TempDir dir;
    kiv_test::write_file(dir / "arc.lzh", build_archive({file_entry("f", "from archive")}));
    kiv_test::write_file(dir / "f", "mine");
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), question, c.answers);
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(run.questions, c.questions) << run.screen;
    // The entry name and a space stand directly before the prompt, so the user can see which file
    // is meant.
    EXPECT_NE(run.screen.find(std::string("f ") + question), std::string::npos) << run.screen;
    EXPECT_EQ(kiv_test::read_file(dir / "f"), c.overwritten ? "from archive" : "mine");
}

// An empty line and end of input both count as the bracketed No, while an unknown word brings the
// question back. The lambda turns labels into test names, so labels must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, OverwriteAnswer,
    ::testing::Values(AnswerCase{"yes", {"y\n"}, true, 1}, AnswerCase{"Yes", {"Yes\n"}, true, 1},
                      AnswerCase{"no", {"n\n"}, false, 1}, AnswerCase{"No", {"N\n"}, false, 1},
                      AnswerCase{"empty", {"\n"}, false, 1},
                      AnswerCase{"end_of_input", {"\x04"}, false, 1},
                      AnswerCase{"other_then_yes", {"maybe\n", "y\n"}, true, 2},
                      AnswerCase{"other_then_empty", {"?\n", "\n"}, false, 2}),
    [](const auto& info) { return std::string(info.param.label); });

// All three names exist, so three questions would be possible. The single "a" is given at the
// first entry and must also cover the link entry at the end.
TEST(OverwriteQuestion, AllOverwritesEveryLaterFileWithoutAsking) {
    TempDir dir;
    kiv_test::write_file(
        dir / "arc.lzh",
        build_archive({file_entry("a", "new a"), file_entry("b", "new b"), link_entry("c|a")}));
    for (const char* name : {"a", "b", "c"}) kiv_test::write_file(dir / name, "old");
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), question, {"a\n"});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(run.questions, 1) << run.screen;
    EXPECT_EQ(kiv_test::read_file(dir / "a"), "new a");
    EXPECT_EQ(kiv_test::read_file(dir / "b"), "new b");
    struct stat status;
    // stat would follow c to the regular file a, so only lstat can show that c itself became a
    // link.
    ASSERT_EQ(lstat((dir / "c").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// The question comes up once, at "same", and "s" then settles the rest by time. With an entry time
// of 1000000000, the file stamped 999999999 is replaced, those stamped 1000000000 and 1000000001
// stay, and "missing" is simply created.
TEST(OverwriteQuestion, SkipKeepsFilesNotOlderThanTheEntry) {
    constexpr time_t entry_time = 1000000000;
    TempDir dir;
    kiv_test::write_file(dir / "arc.lzh",
                         build_archive({file_entry("same", "new", 0100644, entry_time),
                                        file_entry("older", "new", 0100644, entry_time),
                                        file_entry("newer", "new", 0100644, entry_time),
                                        file_entry("missing", "new", 0100644, entry_time)}));
    const struct {
        const char* name;
        time_t mtime;
    } existing[] = {{"same", entry_time}, {"older", entry_time - 1}, {"newer", entry_time + 1}};
    for (const auto& e : existing) {
        kiv_test::write_file(dir / e.name, "old");
        set_mtime(dir / e.name, e.mtime);
    }
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), question, {"s\n"});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(run.questions, 1) << run.screen;
    EXPECT_EQ(kiv_test::read_file(dir / "same"), "old");
    EXPECT_EQ(kiv_test::read_file(dir / "older"), "new");
    EXPECT_EQ(kiv_test::read_file(dir / "newer"), "old");
    EXPECT_EQ(kiv_test::read_file(dir / "missing"), "new");
    EXPECT_NE(run.screen.find("same : Skipped..."), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("newer : Skipped..."), std::string::npos) << run.screen;
}

TEST(OverwriteQuestion, LinkEntryReplacesAFileWhenTheUserAgrees) {
    TempDir dir;
    kiv_test::write_file(dir / "arc.lzh", build_archive({link_entry("l|target")}));
    kiv_test::write_file(dir / "l", "a file");
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), question, {"y\n"});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(run.questions, 1) << run.screen;
    char target[64] = {};
    // readlink writes no terminator. The zeroed buffer and the size reduced by one leave a zero
    // after the longest possible result.
    ASSERT_GT(readlink((dir / "l").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "target");
}

TEST(OverwriteQuestion, AnswersDecideLaterEntriesTheSameWithEveryThreadCount) {
    // Files among the entries already there, one of them named twice: each
    // question waits for its answer before later entries are decided, and
    // the screen (progress lines, questions, reports in their order) and the
    // files are those of one thread.
    constexpr time_t entry_time = 1000000000;
    std::vector<TestEntry> entries;
    for (const char* name : {"a", "b", "c", "d", "b", "e", "f", "g", "d", "h"})
        entries.push_back(file_entry(name, std::string("new ") + name, 0100644, entry_time));
    const std::string archive = build_archive(entries);
    // Entries that meet an existing file are b, d, b, f and d in archive order, so the first list
    // has one answer for each of these five. The other two switch to Skip or All at the second
    // question, which changes how later entries are decided.
    for (const std::vector<std::string>& answers : std::vector<std::vector<std::string>>{
             {"y\n", "n\n", "y\n", "n\n", "y\n"}, {"n\n", "s\n"}, {"y\n", "a\n"}}) {
        std::string reference_screen;
        std::vector<std::string> reference_files;
        // "1" must stay first, because its run fills the reference that the other thread counts
        // are compared with.
        for (const char* threads : {"1", "2", "7"}) {
            TempDir dir;
            kiv_test::write_file(dir / "arc.lzh", archive);
            for (const char* name : {"b", "d", "f"}) {
                kiv_test::write_file(dir / name, "old");
                // One second older than the entries, so that the "s" answer has files to replace.
                set_mtime(dir / name, entry_time - 1);
            }
            const TerminalRun run =
                run_on_terminal({"x", "arc.lzh"}, dir.path(), question, answers, threads);
            EXPECT_EQ(run.status, 0) << run.screen;
            std::vector<std::string> files;
            for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
                files.push_back(kiv_test::read_file(dir / name));
            if (std::string(threads) == "1") {
                reference_screen = run.screen;
                reference_files = files;
                // Without this check, runs that never asked anything would agree with each other
                // and the test would pass for no reason.
                EXPECT_GT(run.questions, 0);
                continue;
            }
            EXPECT_EQ(run.screen, reference_screen) << threads << " threads";
            EXPECT_EQ(files, reference_files) << threads << " threads";
        }
    }
}

} // namespace

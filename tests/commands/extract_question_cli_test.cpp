// The overwrite question on a terminal: kiv runs on a pseudo-terminal and
// each answer is typed once the question has appeared.
#include "extract_archive_builder.h"
#include "harness.h"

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
using kiv_test::TempDir;
using kiv_test::TestEntry;

constexpr const char* question = "OverWrite ?(Yes/[No]/All/Skip) ";

struct TerminalRun {
    int status = -1;
    std::string screen;
    int questions = 0;
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Runs kiv with `args` in `cwd` on a new pseudo-terminal; the n-th answer is
// typed when the n-th question shows. Extra questions get no answer, so a
// missing answer shows as a test that never ends rather than a wrong pass;
// the poll limit turns that into a failure.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                            const std::vector<std::string>& answers,
                            const char* threads = nullptr) {
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave_name = ptsname(master);

    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        setenv("TZ", "UTC", 1);
        if (threads != nullptr) setenv("KIV_THREADS", threads, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KIV_BINARY));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(KIV_BINARY, argv.data());
        _exit(127);
    }

    std::size_t typed = 0;
    for (;;) {
        pollfd watch{master, POLLIN, 0};
        if (poll(&watch, 1, 20000) <= 0) break; // kiv waits for an answer we do not have
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break; // EIO: the terminal's last user has gone
        run.screen.append(buffer, static_cast<std::size_t>(n));
        run.questions = static_cast<int>(count_of(run.screen, question));
        while (typed < answers.size() && typed < static_cast<std::size_t>(run.questions)) {
            const std::string& answer = answers[typed++];
            if (write(master, answer.data(), answer.size()) < 0) break;
        }
    }
    kill(pid, SIGKILL); // a no-op when it has ended
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

void set_mtime(const std::string& path, time_t when) {
    utimbuf times{when, when};
    utime(path.c_str(), &times);
}

struct AnswerCase {
    const char* label;
    std::vector<std::string> answers;
    bool overwritten;
    int questions;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.label;
}

class OverwriteAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(OverwriteAnswer, DecidesForTheExistingFile) {
    const AnswerCase& c = GetParam();
    TempDir dir;
    kiv_test::write_file(dir / "arc.lzh", build_archive({file_entry("f", "from archive")}));
    kiv_test::write_file(dir / "f", "mine");
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), c.answers);
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(run.questions, c.questions) << run.screen;
    EXPECT_NE(run.screen.find(std::string("f ") + question), std::string::npos) << run.screen;
    EXPECT_EQ(kiv_test::read_file(dir / "f"), c.overwritten ? "from archive" : "mine");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OverwriteAnswer,
    ::testing::Values(AnswerCase{"yes", {"y\n"}, true, 1}, AnswerCase{"Yes", {"Yes\n"}, true, 1},
                      AnswerCase{"no", {"n\n"}, false, 1}, AnswerCase{"No", {"N\n"}, false, 1},
                      AnswerCase{"empty", {"\n"}, false, 1},
                      AnswerCase{"end_of_input", {"\x04"}, false, 1},
                      AnswerCase{"other_then_yes", {"maybe\n", "y\n"}, true, 2},
                      AnswerCase{"other_then_empty", {"?\n", "\n"}, false, 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OverwriteQuestion, AllOverwritesEveryLaterFileWithoutAsking) {
    TempDir dir;
    kiv_test::write_file(
        dir / "arc.lzh",
        build_archive({file_entry("a", "new a"), file_entry("b", "new b"), link_entry("c|a")}));
    for (const char* name : {"a", "b", "c"}) kiv_test::write_file(dir / name, "old");
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), {"a\n"});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(run.questions, 1) << run.screen;
    EXPECT_EQ(kiv_test::read_file(dir / "a"), "new a");
    EXPECT_EQ(kiv_test::read_file(dir / "b"), "new b");
    struct stat status;
    ASSERT_EQ(lstat((dir / "c").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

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
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), {"s\n"});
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
    const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), {"y\n"});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(run.questions, 1) << run.screen;
    char target[64] = {};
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
    for (const std::vector<std::string>& answers : std::vector<std::vector<std::string>>{
             {"y\n", "n\n", "y\n", "n\n", "y\n"}, {"n\n", "s\n"}, {"y\n", "a\n"}}) {
        std::string reference_screen;
        std::vector<std::string> reference_files;
        for (const char* threads : {"1", "2", "7"}) {
            TempDir dir;
            kiv_test::write_file(dir / "arc.lzh", archive);
            for (const char* name : {"b", "d", "f"}) {
                kiv_test::write_file(dir / name, "old");
                set_mtime(dir / name, entry_time - 1);
            }
            const TerminalRun run = run_on_terminal({"x", "arc.lzh"}, dir.path(), answers, threads);
            EXPECT_EQ(run.status, 0) << run.screen;
            std::vector<std::string> files;
            for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
                files.push_back(kiv_test::read_file(dir / name));
            if (std::string(threads) == "1") {
                reference_screen = run.screen;
                reference_files = files;
                EXPECT_GT(run.questions, 0);
                continue;
            }
            EXPECT_EQ(run.screen, reference_screen) << threads << " threads";
            EXPECT_EQ(files, reference_files) << threads << " threads";
        }
    }
}

} // namespace

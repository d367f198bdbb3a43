// Directory making, opening the output, attributes and the overwrite rules
// without a terminal, called directly in a scratch directory.
#include "commands/extract.h"
#include "common/cleanup.h"
#include "common/error.h"
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kiv_test::TempDir;

// Runs each test inside its own scratch directory with default options.
class ExtractUnit : public ::testing::Test {
  protected:
    void SetUp() override {
        kiv::reset_cleanup_registry();
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous_), 0);
        kiv::reset_cleanup_registry();
    }
    TempDir dir_;
    char previous_[4096] = {};
};

kiv::EntryHeader unix_header(std::uint16_t mode, std::time_t stamp) {
    kiv::EntryHeader header{};
    std::memcpy(header.method, "-qz0-", 5);
    header.os_id = 'U';
    header.unix_mode = mode;
    header.unix_stamp = stamp;
    return header;
}

bool is_directory(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

TEST_F(ExtractUnit, MakeParentPathBuildsEveryMissingLevel) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv::make_parent_path("a/b/c/f", true), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Making directory \"a/b/c\".\n"
                                                      "Making directory \"a/b\".\n"
                                                      "Making directory \"a\".\n");
    EXPECT_TRUE(is_directory("a/b/c"));
    EXPECT_FALSE(kiv_test::file_exists("a/b/c/f"));
    // Present already: nothing more is said.
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv::make_parent_path("a/b/g", true), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ExtractUnit, MakeParentPathRefusals) {
    kiv_test::write_file("plain", "");
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(symlink("real", "link"), 0);
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"name", "Kiv: Why? ROOT\n"},
        {"/rooted", "Kiv: Why? ROOT\n"},
        {"plain/f", "Kiv: Error: Not a directory plain\n"},
        {"link/f", "Kiv: Error: Not a directory link\n"}, // a link is not followed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(kiv::make_parent_path(c.path, false), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST_F(ExtractUnit, OpenWithMakePathMakesDirectoriesAndNeverFollowsALink) {
    std::FILE* stream = kiv::open_with_make_path("new/dir/file", false);
    ASSERT_NE(stream, nullptr);
    std::fputs("data", stream);
    std::fclose(stream);
    EXPECT_EQ(kiv_test::read_file("new/dir/file"), "data");

    ASSERT_EQ(symlink("target", "dangling"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kiv::open_with_make_path("dangling", false), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Kiv: Error: Cannot extract dangling"), std::string::npos) << err;
    EXPECT_FALSE(kiv_test::file_exists("target"));
}

TEST_F(ExtractUnit, AdjustInfoSetsTimeAndExactMode) {
    kiv_test::write_file("f", "x");
    const kiv::EntryHeader header = unix_header(0104751, 777777777);
    kiv::adjust_info("f", &header);
    struct stat status;
    ASSERT_EQ(stat("f", &status), 0);
    EXPECT_EQ(status.st_mtime, 777777777);
    EXPECT_EQ(status.st_atime, 777777777);
    EXPECT_EQ(status.st_mode & 07777, 04751u); // the umask plays no part
}

TEST_F(ExtractUnit, AdjustInfoLeavesModeAloneWithoutUnixAttributes) {
    kiv_test::write_file("f", "x");
    chmod("f", 0640);
    kiv::EntryHeader header = unix_header(0100777, 888888888);
    header.os_id = 'M';
    kiv::adjust_info("f", &header);
    struct stat status;
    ASSERT_EQ(stat("f", &status), 0);
    EXPECT_EQ(status.st_mtime, 888888888);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(ExtractUnit, AdjustInfoOnALinkTouchesNeitherTheLinkTimeNorTheTarget) {
    kiv_test::write_file("target", "x");
    chmod("target", 0600);
    ASSERT_EQ(symlink("target", "l"), 0);
    const kiv::EntryHeader header = unix_header(0120777, 555555555);
    kiv::adjust_info("l", &header);
    struct stat status;
    ASSERT_EQ(stat("target", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_NE(status.st_mtime, 555555555);
}

TEST_F(ExtractUnit, InquireExtractWithoutATerminal) {
    kiv_test::write_file("exists", "x");
    ASSERT_EQ(mkdir("dir", 0755), 0);
    const struct {
        const char* path;
        int noexec;
        int force;
        int result;
        const char* out;
        const char* err;
    } cases[] = {
        {"missing", 0, 0, 1, "", ""},
        {"missing", 1, 0, 1, "EXTRACT missing\n", ""},
        {"exists", 1, 0, 0, "EXTRACT exists but file is exist.\n", ""},
        {"exists", 0, 1, 1, "", ""},
        {"exists", 0, 0, 0, "", ""}, // standard input is no terminal here
        {"dir", 0, 0, 0, "", "Kiv: Error: Already exist (not a file) dir\n"},
        {"dir", 1, 1, 0, "", "Kiv: Error: Already exist (not a file) dir\n"},
        {"dir", 0, 1, 1, "", ""}, // f replaces it, silently

    };
    const int saved_stdin = dup(0);
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.noexec ? " noexec" : "") + (c.force ? " force" : ""));
        kiv::Settings settings;
        settings.noexec = c.noexec;
        settings.force = c.force;
        kiv::ExtractRun run(settings);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(kiv::inquire_extract(run, c.path), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(null_input);
}

} // namespace

namespace {

// An entry whose stored data end early stops the extraction with a fatal
// error while its output file is open; once that error has unwound the
// extraction, the clean-up registry still names the half-written file, with
// a directory descriptor of its own (the walk's are closed by then, and the
// number could be another directory's), and the fatal path removes it.
TEST_F(ExtractUnit, FatalErrorInAnEntryLeavesItsFileToTheFatalPath) {
    const std::string whole =
        kiv_test::build_archive({kiv_test::file_entry("cut", std::string(5000, 'd'))});
    kiv_test::write_file(dir_ / "cut.lzh", whole.substr(0, 2000));
    kiv::Settings settings;
    settings.cmd = kiv::CMD_EXTRACT;
    settings.quiet = 1;
    char archive_name[] = "cut.lzh";
    kiv::ArchiveNames names(archive_name);
    const std::vector<std::string> files;
    bool fatal = false;
    try {
        kiv::cmd_extract(settings, names, files);
    } catch (const kiv::FatalError&) {
        fatal = true;
    }
    EXPECT_TRUE(fatal);
    EXPECT_EQ(kiv::cleanup_registry.writting_filename, nullptr);
    // Registered in one slot or the other, with a descriptor of this very
    // directory.
    int registered_directory = kiv::cleanup_registry.extracting_directory;
    for (const kiv::AheadFile& file : kiv::cleanup_registry.ahead_files)
        if (file.directory >= 0) registered_directory = file.directory;
    ASSERT_GE(registered_directory, 0);
    struct stat registered {};
    struct stat here {};
    ASSERT_EQ(fstat(registered_directory, &registered), 0);
    ASSERT_EQ(stat(dir_.path().c_str(), &here), 0);
    EXPECT_EQ(registered.st_ino, here.st_ino);
    EXPECT_TRUE(kiv_test::file_exists(dir_ / "cut"));

    testing::internal::CaptureStderr();
    kiv::undo_for_fatal_error();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kiv: Removing cut\n");
    EXPECT_FALSE(kiv_test::file_exists(dir_ / "cut"));
    EXPECT_EQ(kiv::cleanup_registry.remove_extracting_file_when_interrupt, 0);
    EXPECT_EQ(kiv::cleanup_registry.extracting_directory, -1);
    for (const kiv::AheadFile& file : kiv::cleanup_registry.ahead_files)
        EXPECT_EQ(file.directory, -1);
    kiv::default_interrupt_handling();
}

} // namespace

namespace {

// Small entries travel to the workers together: a few hundred of them make
// a handful of jobs, testing and extracting alike, and each comes back in
// its turn. An entry of more than the batch's bytes goes alone. With one
// thread no job is handed out: each runs in its turn.
TEST_F(ExtractUnit, SmallEntriesTravelInBatches) {
    std::vector<kiv_test::TestEntry> entries;
    for (int i = 0; i < 300; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        entries.push_back(kiv_test::file_entry(name, std::string(100 + i, 'a')));
        if (i == 150) entries.push_back(kiv_test::file_entry("big", std::string(1 << 20, 'b')));
    }
    kiv_test::write_file(dir_ / "many.lzh", kiv_test::build_archive(entries));
    const std::vector<std::string> files;
    struct Case {
        bool testing;
        unsigned threads;
        std::size_t most_jobs;
    };
    for (const Case c :
         {Case{true, 4, 10}, Case{false, 4, 30}, Case{true, 1, 0}, Case{false, 1, 0}}) {
        kiv::reset_cleanup_registry();
        kiv::Settings settings;
        settings.cmd = kiv::CMD_EXTRACT;
        settings.quiet = 1;
        settings.force = 1;
        settings.verify_mode = c.testing ? 1 : 0;
        settings.threads = c.threads;
        char archive_name[] = "many.lzh";
        kiv::ArchiveNames names(archive_name);
        testing::internal::CaptureStdout();
        const kiv::ExtractResult result = kiv::extract_archive(settings, names, files);
        const std::string shown = testing::internal::GetCapturedStdout();
        const std::string with = (c.testing ? "t with " : "x with ") + std::to_string(c.threads);
        EXPECT_EQ(result.status, 0) << with;
        EXPECT_LE(result.statistics.jobs, c.most_jobs) << with;
        if (c.threads > 1) {
            EXPECT_EQ(result.statistics.entries_in_jobs, entries.size()) << with;
            EXPECT_GT(result.statistics.largest_job, 8u) << with;
            EXPECT_GE(result.statistics.jobs, 3u) << with; // the big entry alone between two
        }
        if (c.testing) {
            // Every entry's line, in entry order.
            std::size_t at = 0;
            for (const kiv_test::TestEntry& entry : entries) {
                at = shown.find(entry.name + "\t", at);
                ASSERT_NE(at, std::string::npos) << with << ": " << entry.name;
            }
        } else {
            EXPECT_EQ(kiv_test::read_file(dir_ / "f299"), std::string(399, 'a'));
            EXPECT_EQ(kiv_test::read_file(dir_ / "big").size(), std::size_t{1} << 20);
        }
    }
    kiv::default_interrupt_handling();
}

} // namespace

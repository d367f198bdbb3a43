// What kiv's exit status says: 0 when everything selected or named was
// handled, 2 when the command ran to its end but left something undone, 1 for
// fatal errors, among them a standard output that could not be written.
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using kiv_test::build_archive;
using kiv_test::directory_entry;
using kiv_test::file_entry;
using kiv_test::link_entry;
using kiv_test::RunOptions;
using kiv_test::TempDir;
using kiv_test::write_file;

// An archive of two good files around `middle`.
std::string archive_around(const kiv_test::TestEntry& middle) {
    return build_archive(
        {file_entry("first.txt", "first\n"), middle, file_entry("last.txt", "last\n")});
}

// One stored file whose data no longer match the CRC in its header.
std::string damaged_archive() {
    std::string archive = build_archive({file_entry("bad.txt", "good data\n")});
    archive[archive.size() - 3] ^= 0x20; // a byte of the data, before the end mark
    return archive;
}

struct StatusCase {
    const char* label;
    // Prepares the directory `dir`, which holds the work directory "work".
    std::function<void(const TempDir& dir)> prepare;
    std::vector<std::string> args; // run in dir/work
    int status;
    const char* err_part; // a message the run must print, "" for none
};

void no_setup(const TempDir&) {}

std::function<void(const TempDir&)> archive_of(std::string bytes) {
    return [bytes](const TempDir& dir) { write_file(dir / "work/arc.lzh", bytes); };
}

const std::vector<StatusCase>& status_cases() {
    static const std::vector<StatusCase> cases = {
        // Entries not handled.
        {"test_crc_error", archive_of(damaged_archive()), {"tq", "arc.lzh"}, 2, "CRC error"},
        {"extract_crc_error", archive_of(damaged_archive()), {"xq", "arc.lzh"}, 2, "CRC error"},
        {"print_crc_error", archive_of(damaged_archive()), {"p", "arc.lzh"}, 2, "CRC error"},
        {"dotdot_refused",
         archive_of(archive_around(file_entry("../up.txt", "x"))),
         {"x", "arc.lzh"},
         2,
         "Refused"},
        {"dotdot_refused_in_test",
         archive_of(archive_around(file_entry("../up.txt", "x"))),
         {"tq", "arc.lzh"},
         2,
         "Refused"},
        {"link_in_path_refused",
         archive_of(build_archive({link_entry("d|.."), file_entry("d/x", "x")})),
         {"x", "arc.lzh"},
         2,
         "symbolic link in path"},
        {"unknown_method",
         archive_of(archive_around(
             kiv_test::TestEntry{"odd", "data", 0100644, 1000000000, 0, 0, "-qz9-"})),
         {"x", "arc.lzh"},
         2,
         "Unknown method"},
        {"unknown_kind",
         archive_of(archive_around(file_entry("fifo", "data", 010644))),
         {"x", "arc.lzh"},
         2,
         "Unknown information"},
        {"directory_stands_at_file",
         [](const TempDir& dir) {
             write_file(dir / "work/arc.lzh", archive_around(file_entry("taken", "x")));
             mkdir((dir / "work/taken").c_str(), 0755);
         },
         {"x", "arc.lzh"},
         2,
         "Already exist (not a file)"},
        {"file_cannot_be_made",
         [](const TempDir& dir) {
             write_file(dir / "work/arc.lzh", archive_around(file_entry("plain/inside", "x")));
             write_file(dir / "work/plain", "a file, not a directory");
         },
         {"x", "arc.lzh"},
         2,
         "Not a directory"},
        {"directory_cannot_be_made",
         [](const TempDir& dir) {
             write_file(dir / "work/arc.lzh", archive_around(directory_entry("plain/sub/")));
             write_file(dir / "work/plain", "a file, not a directory");
         },
         {"x", "arc.lzh"},
         2,
         "Not a directory"},
        {"link_cannot_be_made",
         [](const TempDir& dir) {
             write_file(dir / "work/arc.lzh", archive_around(link_entry("plain/l|target")));
             write_file(dir / "work/plain", "a file, not a directory");
         },
         {"x", "arc.lzh"},
         2,
         "Can't make Symbolic Link"},
        // Named files not added.
        {"operand_missing",
         [](const TempDir& dir) { write_file(dir / "work/here.txt", "here\n"); },
         {"aq", "arc.lzh", "here.txt", "missing.txt"},
         2,
         "Cannot access"},
        {"operand_not_archivable",
         [](const TempDir& dir) {
             write_file(dir / "work/here.txt", "here\n");
             mkfifo((dir / "work/pipe").c_str(), 0600);
         },
         {"aq", "arc.lzh", "here.txt", "pipe"},
         2,
         "Cannot archive"},
        {"member_not_archivable",
         [](const TempDir& dir) {
             mkdir((dir / "work/tree").c_str(), 0755);
             write_file(dir / "work/tree/here.txt", "here\n");
             mkfifo((dir / "work/tree/pipe").c_str(), 0600);
         },
         {"aq", "arc.lzh", "tree"},
         2,
         "Cannot archive"},
        {"update_operand_missing",
         [](const TempDir& dir) { write_file(dir / "work/here.txt", "here\n"); },
         {"uq", "arc.lzh", "here.txt", "missing.txt"},
         2,
         "Cannot access"},
        {"name_with_nul_from_standard_input",
         [](const TempDir& dir) { write_file(dir / "work/here.txt", "here\n"); },
         {"aq", "arc.lzh"},
         2,
         "standard input line 2"},
        // Everything done, or left alone by the rules: status 0.
        {"extract_good",
         archive_of(archive_around(file_entry("middle.txt", "m"))),
         {"x", "arc.lzh"},
         0,
         ""},
        {"test_good",
         archive_of(archive_around(file_entry("middle.txt", "m"))),
         {"t", "arc.lzh"},
         0,
         ""},
        {"existing_file_kept_without_a_terminal",
         [](const TempDir& dir) {
             write_file(dir / "work/arc.lzh", archive_around(file_entry("mine.txt", "theirs")));
             write_file(dir / "work/mine.txt", "mine");
         },
         {"x", "arc.lzh"},
         0,
         ""},
        {"list_damaged", archive_of(damaged_archive()), {"l", "arc.lzh"}, 0, ""},
        {"delete_one",
         archive_of(archive_around(file_entry("middle.txt", "m"))),
         {"d", "arc.lzh", "middle.txt"},
         0,
         ""},
        {"add_good",
         [](const TempDir& dir) { write_file(dir / "work/here.txt", "here\n"); },
         {"aq", "arc.lzh", "here.txt"},
         0,
         ""},
        // Fatal errors stay 1.
        {"archive_missing", no_setup, {"x", "absent.lzh"}, 1, "Fatal error"},
    };
    return cases;
}

class ExitStatus : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExitStatus, SaysWhetherEverythingWasDone) {
    const StatusCase& c = status_cases()[GetParam()];
    TempDir dir;
    mkdir((dir / "work").c_str(), 0755);
    c.prepare(dir);
    RunOptions options;
    options.cwd = dir / "work";
    if (std::string(c.label) == "name_with_nul_from_standard_input")
        options.input = "here.txt\nbad\0name\nhere.txt\n"s;
    else
        options.stdin_null = true;
    const auto result = kiv_test::run_kiv(c.args, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.err_part[0] != '\0') {
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
    // A run that did everything reports no error.
    if (c.status == 0) {
        EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus, ::testing::Range<std::size_t>(0, status_cases().size()),
                         [](const auto& info) {
                             return std::string(status_cases()[info.param].label);
                         });

// The good parts of a run still happen when another part fails.
TEST(ExitStatusEffects, EntriesAroundAFailureAreStillExtracted) {
    TempDir dir;
    write_file(dir / "arc.lzh", archive_around(file_entry("../up.txt", "x")));
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    const auto result = kiv_test::run_kiv({"x", "arc.lzh"}, options);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(kiv_test::read_file(dir / "first.txt"), "first\n");
    EXPECT_EQ(kiv_test::read_file(dir / "last.txt"), "last\n");
}

TEST(ExitStatusEffects, NulNameIsRefusedAndTheOthersAdded) {
    TempDir dir;
    write_file(dir / "a.txt", "a\n");
    write_file(dir / "b.txt", "b\n");
    RunOptions options;
    options.cwd = dir.path();
    options.input = "a.txt\nb.txt\0tail\nb.txt\n"s;
    const auto add = kiv_test::run_kiv({"aq", "arc.lzh"}, options);
    EXPECT_EQ(add.status, 2) << add.err;
    EXPECT_EQ(add.err, "Kiv: Error: Name with a NUL byte refused, standard input line 2\n");
    options.input.clear();
    options.stdin_null = true;
    const auto list = kiv_test::run_kiv({"lq", "arc.lzh"}, options);
    EXPECT_NE(list.out.find(" a.txt\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" b.txt\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("tail"), std::string::npos) << list.out;
}

// Runs `command` through the shell in `dir`; "$KIV" names the built kiv.
kiv_test::RunResult shell_in(const TempDir& dir, const std::string& command) {
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    options.env = {std::string("KIV=") + KIV_BINARY};
    return kiv_test::run_program("/bin/sh", {"-c", command}, options);
}

// Every command that writes to standard output fails when that output
// cannot take the bytes.
TEST(StandardOutput, FullDeviceIsAFatalError) {
    TempDir dir;
    write_file(dir / "arc.lzh", archive_around(file_entry("middle.txt", "m")));
    write_file(dir / "new.txt", "new\n");
    constexpr const char* at_the_end = "Kiv: Fatal error: write error on standard output";
    const struct {
        const char* command;
        const char* message;
    } cases[] = {
        {"l arc.lzh", at_the_end},
        {"v arc.lzh", at_the_end},
        // t flushes its progress lines at once: the final check finds
        // nothing left to write and must still give the reason.
        {"t arc.lzh", at_the_end},
        {"p arc.lzh", at_the_end},
        {"xn arc.lzh", at_the_end},
        {"dn arc.lzh middle.txt", at_the_end},
        // The archive's copy to standard output sees the failure itself.
        {"a - new.txt", "Kiv: Fatal error: file write error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = shell_in(dir, std::string("\"$KIV\" ") + c.command + " >/dev/full");
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
        EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
    }
    // What l writes fits the buffer: only the final check can see it. t's
    // progress lines failed long before that check: it reports the same.
    for (const char* command : {"l", "t"}) {
        SCOPED_TRACE(command);
        const auto result =
            shell_in(dir, std::string("\"$KIV\" ") + command + " arc.lzh >/dev/full");
        EXPECT_EQ(result.err,
                  "Kiv: Fatal error: write error on standard output: No space left on device\n");
    }
}

// A reader that stops early ends kiv by SIGPIPE, quietly, as before.
TEST(StandardOutput, ClosedPipeEndsQuietlyBySignal) {
    TempDir dir;
    write_file(dir / "arc.lzh", build_archive({file_entry("big.bin", std::string(1 << 20, 'x'))}));
    const auto result =
        shell_in(dir, "{ \"$KIV\" pq arc.lzh; echo \"status $?\" >&2; } | head -c 1 >/dev/null");
    EXPECT_NE(result.err.find("status 141"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Kiv:"), std::string::npos) << result.err;
}

// Messages give the reason of the call that failed, not one left over.
TEST(Reasons, ArchiveThatIsNoRegularFileSaysSo) {
    TempDir dir;
    mkdir((dir / "somedir").c_str(), 0755);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    const auto list_dir = kiv_test::run_kiv({"l", "somedir"}, options);
    EXPECT_EQ(list_dir.status, 1);
    EXPECT_EQ(list_dir.err, "Kiv: Error: somedir Is a directory\n");
    const auto extract_dir = kiv_test::run_kiv({"x", "somedir"}, options);
    EXPECT_EQ(extract_dir.status, 1);
    EXPECT_EQ(extract_dir.err, "Kiv: Fatal error: somedir: Is a directory\n");
    const auto list_fifo = kiv_test::run_kiv({"l", "fifo"}, options);
    EXPECT_EQ(list_fifo.status, 1);
    EXPECT_EQ(list_fifo.err, "Kiv: Error: fifo not a regular file\n");
    const auto delete_fifo = kiv_test::run_kiv({"d", "fifo", "x"}, options);
    EXPECT_EQ(delete_fifo.status, 1);
    EXPECT_EQ(delete_fifo.err, "Kiv: Fatal error: fifo: not a regular file\n");
    const auto list_missing = kiv_test::run_kiv({"l", "missing"}, options);
    EXPECT_EQ(list_missing.err, "Kiv: Error: missing No such file or directory\n");
}

TEST(Reasons, DataEndingEarlyIsNoSystemError) {
    TempDir dir;
    const std::string archive = build_archive({file_entry("cut.bin", std::string(4000, 'c'))});
    write_file(dir / "arc.lzh", archive.substr(0, 2000));
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    // Extraction looks for the output file first, which fails with "No such
    // file or directory"; the read error must not borrow that reason.
    const auto result = kiv_test::run_kiv({"xq", "arc.lzh"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Kiv: Fatal error: file read error"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("No such file"), std::string::npos) << result.err;
}

} // namespace

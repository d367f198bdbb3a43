/*
 * Checks how an archive name becomes an open stream, how entry data is passed over, and how the
 * first header is found behind a program part. The fixture's open() turns a name into a path in
 * its temporary directory, calls open_old_archive and keeps the stream, the error and the names
 * for the test to inspect. The scan tests put filler and handmade headers together and look only
 * at the stream position afterwards. Calls expected to end the process run under EXPECT_EXIT, in a
 * child process.
 */
#include "format/archive_open.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "header_bytes.h"
#include "run_to_end.h"

namespace {

using kiv_test::TempDir;
using kiv_test::write_file;

class ArchiveOpen : public ::testing::Test {
  protected:
    void TearDown() override {
        // stdin belongs to the whole process, so it stays open for the tests that follow.
        if (stream_ != nullptr && stream_ != stdin) std::fclose(stream_);
        names_.archive_name = nullptr;
    }
    // Opens `name` (relative to the temporary directory) as the list command
    // would; returns the archive name afterwards, "" when nothing opened
    // (the reason is then in `error_`).
    std::string open(const std::string& name, int command = kiv::CMD_LIST) {
        // "-" must stay bare: joined to the directory it would name an ordinary file there.
        const std::string full = name == "-" ? name : dir_ / name;
        // The copy is a member because archive_name points into it and is still read after open()
        // returns, when `full` is gone.
        name_buffer_.assign(full.begin(), full.end());
        name_buffer_.push_back('\0');
        names_.archive_name = name_buffer_.data();
        kiv::SystemResult<kiv::OwnedStream> opened =
            kiv::open_old_archive(names_, command == kiv::CMD_LIST || command == kiv::CMD_EXTRACT);
        stream_ = opened.value.release();
        error_ = opened.error;
        // The name is read back after the call, since a suffix may have been added: "arc" can come
        // back as "arc.lzh".
        return stream_ == nullptr ? "" : std::string(names_.archive_name);
    }
    TempDir dir_;
    std::vector<char> name_buffer_;
    kiv::ArchiveNames names_;
    std::FILE* stream_ = nullptr;
    // 0 after a success, but also after failures that have no errno value, such as a FIFO; stream_
    // tells whether the open worked.
    int error_ = 0;
};

TEST_F(ArchiveOpen, SuffixIsAddedWhenTheNameDoesNotExist) {
    write_file(dir_ / "arc.lzh", "");
    EXPECT_EQ(open("arc"), dir_ / "arc.lzh");
    EXPECT_EQ(names_.archive_name, names_.expanded_archive_name);
}

TEST_F(ArchiveOpen, PlainNameComesFirst) {
    write_file(dir_ / "arc", "");
    write_file(dir_ / "arc.lzh", "");
    EXPECT_EQ(open("arc"), dir_ / "arc");
}

TEST_F(ArchiveOpen, SecondSuffixIsTried) {
    write_file(dir_ / "arc.tar.lzs", "");
    // arc.tar.lzh does not exist, so .lzs gets its turn; .tar does not count as an archive suffix.
    EXPECT_EQ(open("arc.tar"), dir_ / "arc.tar.lzs");
}

TEST_F(ArchiveOpen, ArchiveSuffixesAreOpenedExactly) {
    // Each of these names an archive; nothing is appended even if that exists.
    for (const char* name : {"arc.LZH", "arc.lzs", "arc.com", "arc.EXE", "arc.x", "arc.Bak"}) {
        // Only the name with .lzh appended exists at first, so an open that added the suffix would
        // wrongly succeed here.
        write_file(dir_ / (std::string(name) + ".lzh"), "");
        EXPECT_EQ(open(name), "") << name;
        write_file(dir_ / name, "");
        EXPECT_EQ(open(name), dir_ / name) << name;
        // open() overwrites stream_ and TearDown closes only the last one, so each round closes
        // its own.
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

TEST_F(ArchiveOpen, DirectoriesAreNotOpened) {
    ASSERT_EQ(mkdir((dir_ / "arc").c_str(), 0755), 0);
    write_file(dir_ / "arc.lzh", "");
    // The directory arc is passed over like a missing name, so the suffixes are still tried. d.lzh
    // below already has an archive suffix, which leaves no other name to try.
    EXPECT_EQ(open("arc"), dir_ / "arc.lzh");
    std::fclose(stream_);
    stream_ = nullptr;
    ASSERT_EQ(mkdir((dir_ / "d.lzh").c_str(), 0755), 0);
    EXPECT_EQ(open("d.lzh"), "");
}

TEST_F(ArchiveOpen, ModeAndGroupOfTheArchive) {
    write_file(dir_ / "arc.lzh", "");
    chmod((dir_ / "arc.lzh").c_str(), 0640);
    struct stat status;
    ASSERT_EQ(stat((dir_ / "arc.lzh").c_str(), &status), 0);
    ASSERT_NE(open("arc.lzh"), "");
    EXPECT_EQ(names_.archive_file_mode & 07777, 0640u);
    EXPECT_EQ(names_.archive_file_gid, static_cast<std::int64_t>(status.st_gid));
    EXPECT_EQ(open("missing"), "");
    // The open before this one stored a real group, so -1 shows that a failed open does not leave
    // the old value behind.
    EXPECT_EQ(names_.archive_file_gid, -1);
}

TEST_F(ArchiveOpen, StandardInputOnlyForListAndExtract) {
    EXPECT_EQ(open("-", kiv::CMD_LIST), "-");
    EXPECT_EQ(stream_, stdin);
    EXPECT_EQ(open("-", kiv::CMD_EXTRACT), "-");
    EXPECT_EQ(open("-", kiv::CMD_ADD), "");
    EXPECT_EQ(open("-", kiv::CMD_DELETE), "");
}

TEST_F(ArchiveOpen, FailureCarriesTheReasonForTheNameAsGiven) {
    write_file(dir_ / "file", "");
    ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "dir.lzh").c_str(), 0755), 0);
    // "other" itself does not exist, while other.lzh is a directory and would give EISDIR; the
    // table expects ENOENT for it.
    ASSERT_EQ(mkdir((dir_ / "other.lzh").c_str(), 0755), 0);
    // With no writer, a plain blocking open of a FIFO for reading would wait forever, so this case
    // also shows that open_old_archive returns.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    write_file(dir_ / "locked.lzh", "");
    ASSERT_EQ(chmod((dir_ / "locked.lzh").c_str(), 0), 0);
    struct Case {
        const char* name;
        int command;
        int error;         // what open_old_archive gives back
        const char* words; // archive_open_failure_reason for it
    };
    const bool superuser = geteuid() == 0; // opens a file of mode 0 all the same
    for (const Case c : {
             Case{"missing", kiv::CMD_LIST, ENOENT, ""},
             Case{"missing.lzh", kiv::CMD_ADD, ENOENT, ""},
             // The plain name's reason, not that of a suffixed name tried.
             Case{"other", kiv::CMD_LIST, ENOENT, ""},
             Case{"dir", kiv::CMD_LIST, EISDIR, ""},
             Case{"dir.lzh", kiv::CMD_DELETE, EISDIR, ""},
             Case{"file/inner", kiv::CMD_LIST, ENOTDIR, ""},
             Case{"fifo", kiv::CMD_LIST, 0, "not a regular file"},
             Case{"-", kiv::CMD_ADD, 0, ""},
             Case{"locked.lzh", kiv::CMD_LIST, EACCES, ""},
         }) {
        if (superuser && c.error == EACCES) continue;
        error_ = -1;
        EXPECT_EQ(open(c.name, c.command), "") << c.name;
        EXPECT_EQ(stream_, nullptr) << c.name;
        EXPECT_EQ(error_, c.error) << c.name;
        // A nonzero errno has its own system message, so the words are empty. With error 0 they
        // are the only reason: the FIFO gets some, "-" gets none.
        EXPECT_STREQ(kiv::archive_open_failure_reason(c.name, error_), c.words) << c.name;
    }
    EXPECT_EQ(open("file"), dir_ / "file");
    EXPECT_EQ(error_, 0);
}

TEST_F(ArchiveOpen, FailureIsFatalWithItsReason) {
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const std::string fifo = dir_ / "fifo";
    const std::string missing = dir_ / "missing";
    // Error 0 prints the words for a file that is not regular, ENOENT the system's message. The
    // pattern leaves the directory open because its name varies.
    EXPECT_EXIT(kiv_test::exit_as_kiv([&] { kiv::fatal_archive_open_failure(fifo.c_str(), 0); }),
                ::testing::ExitedWithCode(1), "^Kiv: Fatal error: .*/fifo: not a regular file\n$");
    EXPECT_EXIT(
        kiv_test::exit_as_kiv([&] { kiv::fatal_archive_open_failure(missing.c_str(), ENOENT); }),
        ::testing::ExitedWithCode(1),
        "^Kiv: Fatal error: .*/missing: No such file or directory\n$");
}

TEST(SkipEntryData, ASeekThatFailsGivesItsReason) {
    TempDir dir;
    write_file(dir / "f", "0123456789");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // Ten bytes fit in the pipe's buffer, so the write does not block without a reader. Closing
    // the write end lets the last check reach the end of the data.
    ASSERT_EQ(write(pipe_ends[1], "0123456789", 10), 10);
    close(pipe_ends[1]);
    std::FILE* file = std::fopen((dir / "f").c_str(), "r");
    std::FILE* pipe = fdopen(pipe_ends[0], "r");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(pipe, nullptr);
    struct Case {
        std::FILE* stream;
        bool seekable;
        bool passed;
        int error;
        int next; // the byte read afterwards
    };
    // The order matters, as the last two cases share the pipe. The failed seek consumes nothing,
    // so '0' is next and is put back; reading past four bytes then drops "0123" and leaves '4'.
    for (const Case c : {Case{file, true, true, 0, '4'}, Case{pipe, true, false, ESPIPE, '0'},
                         Case{pipe, false, true, 0, '4'}}) {
        const kiv::SystemResult<> skipped = kiv::skip_entry_data(c.stream, 4, c.seekable);
        EXPECT_EQ(skipped.value, c.passed) << c.seekable;
        EXPECT_EQ(skipped.error, c.error) << c.seekable;
        EXPECT_EQ(std::fgetc(c.stream), c.next) << c.seekable;
        std::ungetc(c.next, c.stream);
    }
    // Past the end of a pipe is no failure: the next read finds the end.
    EXPECT_TRUE(kiv::skip_entry_data(pipe, 100, false).value);
    // Six bytes, "456789", were left, so skipping 100 ran into the end.
    EXPECT_EQ(std::fgetc(pipe), EOF);
    std::fclose(file);
    std::fclose(pipe);
}

TEST(SelfExtractingName, Cases) {
    struct Case {
        const char* name;
        int expected;
    };
    // The last suffix alone decides, in either case, and needs its dot: "com" and "a.exe.lzh" give
    // 0.
    for (Case c : {Case{"setup.exe", 1}, Case{"SETUP.EXE", 1}, Case{"a.Com", 1}, Case{".com", 1},
                   Case{"com", 0}, Case{"x.x", 1}, Case{"a.X", 1}, Case{".x", 1}, Case{"x", 0},
                   Case{"a.lzh", 0}, Case{"a.exe.lzh", 0}, Case{"a.xx", 0}})
        EXPECT_EQ(kiv::archive_is_msdos_sfx1(c.name), c.expected) << c.name;
}

// A program part of `prefix` bytes that holds nothing resembling a header.
std::string program(std::size_t prefix) {
    std::string bytes(prefix, 'Z');
    // The dashes give the scan false starts. A method name such as -lh5- has its dashes four bytes
    // apart; these are seven apart.
    for (std::size_t i = 0; i < prefix; i += 7) bytes[i] = '-';
    return bytes;
}

// Returns where the scan left the stream: at the header it found, or at 0 when it found none. A
// header at the very start gives 0 too.
long position_after_scan(const std::string& bytes) {
    TempDir dir;
    write_file(dir / "s.exe", bytes);
    std::FILE* stream = std::fopen((dir / "s.exe").c_str(), "r");
    kiv::skip_msdos_sfx1_code(stream);
    long at = std::ftell(stream);
    std::fclose(stream);
    return at;
}

TEST(SelfExtractingScan, FindsLevel0And2NotLevel1) {
    kiv_test::HeaderFields fields;
    fields.packed = 3;
    const std::string data = "abc";
    const std::string tail = std::string(1, '\0');
    EXPECT_EQ(position_after_scan(program(10000) + kiv_test::level0(fields) + data + tail), 10000);
    EXPECT_EQ(position_after_scan(program(10000) + kiv_test::level2(fields) + data + tail), 10000);
    EXPECT_EQ(position_after_scan(program(10000) + kiv_test::level1(fields) + data + tail), 0);
    // The same header is found behind 10000 bytes but not behind 70000: the scan covers a limited
    // stretch.
    EXPECT_EQ(position_after_scan(program(70000) + kiv_test::level0(fields) + data + tail), 0);
    EXPECT_EQ(position_after_scan(kiv_test::level0(fields) + data + tail), 0);
}

TEST(SelfExtractingScan, RequiresChecksumAndLevel2Marker) {
    kiv_test::HeaderFields fields;
    std::string bad_sum = kiv_test::level0(fields);
    bad_sum[1] = static_cast<char>(bad_sum[1] + 1);
    std::string good = kiv_test::level0(fields);
    // The first candidate fails its checksum; the scan goes on to the next.
    EXPECT_EQ(position_after_scan(program(100) + bad_sum + program(50) + good),
              100 + 50 + static_cast<long>(bad_sum.size()));
    std::string no_marker = kiv_test::level2(fields);
    // Only this byte is changed, and the filler after the header keeps the data from running
    // short, so the marker decides the result.
    no_marker[19] = 0x21;
    EXPECT_EQ(position_after_scan(program(100) + no_marker + program(100)), 0);
    // A checksum that would need bytes beyond those read disqualifies.
    std::string cut = kiv_test::level0(fields);
    EXPECT_EQ(position_after_scan(program(100) + cut.substr(0, 26)), 0);
}

} // namespace

namespace {

TEST(Xfopen, FailureIsFatalWithTheSystemReason) {
    // xfopen does not return on failure, so this runs in the child; on success the caller gets the
    // stream and closes it.
    EXPECT_EXIT(kiv_test::exit_as_kiv([] { kiv::xfopen("/nonexistent-dir/x.lzh", "r"); }),
                ::testing::ExitedWithCode(1),
                "^Kiv: Fatal error: /nonexistent-dir/x\\.lzh: No such file or directory\n$");
    TempDir dir;
    write_file(dir / "f", "abc");
    std::FILE* stream = kiv::xfopen((dir / "f").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::fgetc(stream), 'a');
    std::fclose(stream);
}

} // namespace

// The list command against the fixture archives: every listing in
// tests/fixtures/listings is compared byte for byte, together with the
// messages and the exit status the manifest gives.
#include "../format/header_bytes.h"
#include "harness.h"
#include "json.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

namespace {

using kiv_test::copy_fixture;
using kiv_test::fixture;
using kiv_test::Json;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;

// The listings show the archive file's time in the total line; each copy is
// given this one (2000-01-01 00:00 UTC).
constexpr std::time_t archive_time = 946684800;

// One way of running the list command. The key picks the expected output: for unix.lzh, the key
// stdin.v means listings/unix.lzh.stdin.v.txt.
struct Variant {
    const char* key; // listing file suffix
    const char* command;
    // When set, the archive's bytes go to standard input and the operand is "-" instead of a file
    // name.
    bool from_stdin;
};
// The two stdin rows reuse the commands l and v, so they need keys of their own to have separate
// listings.
constexpr Variant variants[] = {
    {"l", "l", false},   {"v", "v", false},      {"lq", "lq", false},    {"lv", "lv", false},
    {"vv", "vv", false}, {"stdin.l", "l", true}, {"stdin.v", "v", true},
};

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

std::string copy_with_time(const std::string& file, const TempDir& dir) {
    std::string path = copy_fixture(file, dir.path());
    utimbuf times{archive_time, archive_time};
    utime(path.c_str(), &times);
    return path;
}

// Warnings come first, one per line, and the error message last. With neither, the result is
// empty, so the test also requires a silent standard error.
std::string expected_stderr(const Json& archive) {
    std::string err;
    for (const Json& line : archive["warnings"].array) err += line.as_string() + "\n";
    if (!archive["error"].is_null()) err += archive["error"]["message"].as_string() + "\n";
    return err;
}

TEST(ListCli, FixtureListings) {
    // Missing listings are skipped below, so this count keeps the test from passing when no
    // listing was found at all.
    int compared = 0;
    for (const Json& archive : kiv_test::manifest()["archives"].array) {
        const std::string file = archive["file"].as_string();
        // "archives/unix.lzh" gives "unix.lzh". Without a slash, npos + 1 wraps to 0 and the whole
        // name is kept.
        const std::string base = file.substr(file.rfind('/') + 1);
        const int status = archive["error"].is_null() ? 0 : archive["error"]["status"].as_int();
        for (const Variant& variant : variants) {
            const std::string listing = fixture("listings/" + base + "." + variant.key + ".txt");
            if (!exists(listing)) continue;
            TempDir dir;
            const std::string path = copy_with_time(file, dir);
            RunOptions options;
            // Running inside the copy's directory lets the archive be named without a path, which
            // keeps the temporary directory's name out of the command line.
            options.cwd = dir.path();
            RunResult result;
            if (variant.from_stdin) {
                options.input = read_file(path);
                result = run_kiv({variant.command, "-"}, options);
            } else {
                result = run_kiv({variant.command, base}, options);
            }
            SCOPED_TRACE(base + " " + variant.key);
            EXPECT_EQ(result.out, read_file(listing));
            EXPECT_EQ(result.err, expected_stderr(archive));
            EXPECT_EQ(result.status, status);
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
}

// Tests of the short form join this heading, their entry lines, short_bar and a total line. The
// heading's second line is the same as short_bar, so the two must change together.
const std::string short_heading =
    " PERMSSN    UID  GID      SIZE  RATIO     STAMP           NAME\n"
    "---------- ----------- ------- ------ ------------ --------------------\n";
const std::string short_bar =
    "---------- ----------- ------- ------ ------------ --------------------\n";

// `file` is the fixture to copy, while `args` must name the copy by its base name. The directory
// lives until kiv has finished, and the result holds only what the run gave.
RunResult list_in_copy(const std::vector<std::string>& args, const std::string& file) {
    TempDir dir;
    copy_with_time(file, dir);
    RunOptions options;
    options.cwd = dir.path();
    return run_kiv(args, options);
}

TEST(ListCli, OperandsSelectEntries) {
    // The first pattern also selects docs/sub/deep.txt, so "*" matches across a slash.
    RunResult result = list_in_copy({"l", "unix.lzh", "docs/*.txt", "*sh*"}, "archives/unix.lzh");
    EXPECT_EQ(result.status, 0);
    // The total ratio is weighted by size: about 1098 and 607 packed bytes out of 4500 give 37.9%,
    // not the mean of 36.6 and 40.5. The link counts as a file, and its zero size shows asterisks
    // for a ratio.
    EXPECT_EQ(result.out,
              short_heading +
                  "-rw-r--r--  1000/100      3000  36.6% Apr 25  1995 docs/readme.txt\n"
                  "-rw-r-----  1000/100      1500  40.5% May  2  2006 docs/sub/deep.txt\n"
                  "lrwxrwxrwx  1000/100         0 ****** Feb 22  2007 bin/sh -> busybox\n" +
                  short_bar + " Total         3 files    4500  37.9% Jan  1  2000\n");
}

TEST(ListCli, OneEntryAndNoEntry) {
    RunResult one = list_in_copy({"l", "unix.lzh", "nostamp.txt"}, "archives/unix.lzh");
    // An entry without a time leaves its stamp column blank, while the total line still shows the
    // archive's time.
    EXPECT_EQ(one.out, short_heading +
                           "-rw-r--r--  1000/100         5 100.0%              nostamp.txt\n" +
                           short_bar + " Total         1 file        5 100.0% Jan  1  2000\n");
    // An operand that matches nothing still gives the heading and a zero total; only the status,
    // 2, tells the difference.
    RunResult none = list_in_copy({"l", "unix.lzh", "nothing"}, "archives/unix.lzh");
    EXPECT_EQ(none.out,
              short_heading + short_bar + " Total         0 files       0 ****** Jan  1  2000\n");
    // In the quiet form the same miss prints nothing on standard output, and the message goes to
    // standard error.
    RunResult quiet_none = list_in_copy({"lq", "unix.lzh", "nothing"}, "archives/unix.lzh");
    EXPECT_EQ(quiet_none.out, "");
    EXPECT_EQ(quiet_none.status, 2);
    EXPECT_EQ(quiet_none.err, "Kiv: Error: Not found in archive: nothing\n");
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(none.status, 2);
}

// The archive is found by its suffix; its own time is the one listed.
TEST(ListCli, ArchiveFoundBySuffix) {
    RunResult result = list_in_copy({"l", "empty_mark"}, "archives/empty_mark.lzh");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              short_heading + short_bar + " Total         0 files       0 ****** Jan  1  2000\n");
}

TEST(ListCli, MissingArchive) {
    TempDir dir;
    RunOptions options;
    options.cwd = dir.path();
    RunResult result = run_kiv({"l", "none.lzh"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(result.err.rfind("Kiv: Error: none.lzh ", 0), 0u) << result.err;
}

// An archive cut inside entry data ends the listing normally.
TEST(ListCli, ArchiveEndingInsideData) {
    TempDir dir;
    std::string bytes = read_file(fixture("archives/unix.lzh"));
    // docs/ (a directory entry) is first; cut inside docs/readme.txt's data.
    std::size_t cut = 0;
    for (const Json& archive : kiv_test::manifest()["archives"].array)
        if (archive["id"].as_string() == "unix") {
            const Json& second = archive["entries"][1];
            // Offset plus length is the entry's end, so ten bytes are dropped from its tail:
            // offset 100 and length 1200 would give 1290.
            cut = static_cast<std::size_t>(second["offset"].as_int() + second["length"].as_int() -
                                           10);
        }
    // The cut stays 0 when the manifest has no archive with the id "unix"; stop here rather than
    // list an empty file.
    ASSERT_GT(cut, 0u);
    kiv_test::write_file(dir / "cut.lzh", bytes.substr(0, cut));
    utimbuf times{archive_time, archive_time};
    utime((dir / "cut.lzh").c_str(), &times);
    // Standard input brings no file time, so the total line then ends in twelve spaces instead of
    // the date.
    for (bool from_stdin : {false, true}) {
        RunOptions options;
        options.cwd = dir.path();
        if (from_stdin) options.input = bytes.substr(0, cut);
        RunResult result = run_kiv({"l", from_stdin ? "-" : "cut.lzh"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The shortened entry keeps the size and ratio it has in the whole archive, and it counts
        // in the total.
        EXPECT_EQ(result.out,
                  short_heading +
                      "drwxr-xr-x  1000/100         0 ****** Jul  7  2012 docs/\n"
                      "-rw-r--r--  1000/100      3000  36.6% Apr 25  1995 docs/readme.txt\n" +
                      short_bar + " Total         2 files    3000  36.6% " +
                      (from_stdin ? "            " : "Jan  1  2000") + "\n");
    }
}

// Each size fits 31 bits, their sum does not: the total line shows the sum,
// not a wrapped negative count.
TEST(ListCli, TotalsBeyondThirtyOneBits) {
    TempDir dir;
    kiv_test::HeaderFields fields;
    fields.method = "-qz0-";
    // Must equal the length of the "abc" appended after each header, so that the second header
    // starts where the first entry's data ends.
    fields.packed = 3;
    // The largest signed 32-bit value. Two of them make 4294967294, which would wrap to -2 in a
    // signed 32-bit total.
    fields.original = 0x7FFFFFFF;
    std::string bytes;
    for (const char* name : {"a", "b"}) {
        fields.name = name;
        bytes += kiv_test::level0(fields) + "abc";
    }
    // The zero byte stands where another header would begin and marks the archive's end. It is
    // added as a char because the literal "\0" would append nothing.
    kiv_test::write_file(dir / "big.lzh", bytes + '\0');
    RunOptions options;
    options.cwd = dir.path();
    RunResult result = run_kiv({"v", "big.lzh"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    // The match stops before the stamp, since this archive keeps the time at which it was written.
    // Six packed bytes against that sum round to 0.0%.
    EXPECT_NE(result.out.find(" Total         2 files       6 4294967294   0.0% "),
              std::string::npos)
        << result.out;
}

} // namespace

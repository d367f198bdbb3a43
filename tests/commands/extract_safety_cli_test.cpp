// Extraction stays inside its directory, never writes through links, and
// restores directories, links and attributes in a safe order.
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

using kiv_test::build_archive;
using kiv_test::directory_entry;
using kiv_test::file_entry;
using kiv_test::in_dir;
using kiv_test::link_entry;
using kiv_test::names_in;
using kiv_test::RunOptions;
using kiv_test::TempDir;
using kiv_test::TestEntry;

// Gives kiv archives whose entries try to leave the extraction directory, pass through links or
// set directory and owner attributes, then checks the files on disk and the messages. Most tests
// call extract_in, which writes the archive, makes "work" and runs kiv inside it, so whatever
// turns up beside "work" or in "outside" has escaped. A test that needs files in place first makes
// "work" itself. Links are examined with lstat_of and link_target, which look at the link and not
// at what it points to.
struct stat lstat_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// readlink returns a length and no terminator, so the buffer is cut to that length. On failure the
// text returned matches no target used here, which makes a comparison fail with a readable
// message.
std::string link_target(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return "<no link>";
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Writes the archive into `dir` and runs `command` on it from `dir`/work.
kiv_test::RunResult extract_in(const TempDir& dir, const std::vector<TestEntry>& entries,
                               const std::string& command = "x") {
    kiv_test::write_file(dir / "arc.lzh", build_archive(entries));
    // If the test has already made "work", this mkdir fails with EEXIST and leaves the contents
    // alone, so the result is not checked.
    mkdir((dir / "work").c_str(), 0755);
    return kiv_test::run_kiv({command, dir / "arc.lzh"}, in_dir(dir / "work"));
}

// The path is the output path as kiv reports it: with w=out the entry d/x appears as "out/d/x",
// and a directory entry keeps its final slash.
std::string refused_line(const std::string& path) {
    return "Kiv: Error: Refused (symbolic link in path) : " + path + "\n";
}

// The first entry turns "d" into a link to outside, and the next four use "d" as a parent: for a
// file, a directory, a link and a file in a directory still to be made. ok.txt comes last to show
// that refusals don't stop the walk.
TEST(ExtractSafety, NothingIsMadeThroughALinkInAParentDirectory) {
    TempDir dir;
    mkdir((dir / "outside").c_str(), 0755);
    const auto result = extract_in(dir, {
                                            link_entry("d|" + dir / "outside"),
                                            file_entry("d/x", "escaped"),
                                            directory_entry("d/sub/"),
                                            link_entry("d/l|anything"),
                                            file_entry("d/deeper/y", "escaped"),
                                            file_entry("ok.txt", "kept"),
                                        });
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_TRUE(names_in(dir / "outside").empty());
    // A link that points outside may itself be made; what is refused is passing through it.
    EXPECT_EQ(link_target(dir / "work/d"), dir / "outside");
    EXPECT_EQ(kiv_test::read_file(dir / "work/ok.txt"), "kept");
    for (const char* path : {"d/x", "d/sub/", "d/l", "d/deeper/y"})
        EXPECT_NE(result.err.find(refused_line(path)), std::string::npos) << result.err;
}

// Seen from work/out, ../../outside is the "outside" next to "work". The link is reached through a
// relative target and below a w= directory, and must be refused just like an absolute one.
TEST(ExtractSafety, LinkInsideTheExtractionDirectoryIsRefusedToo) {
    TempDir dir;
    mkdir((dir / "outside").c_str(), 0755);
    const auto result =
        extract_in(dir, {link_entry("d|../../outside"), file_entry("d/x", "escaped")}, "xw=out");
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_TRUE(names_in(dir / "outside").empty());
    EXPECT_NE(result.err.find(refused_line("out/d/x")), std::string::npos) << result.err;
}

// "f" is already a link to victim when the entry "f" is extracted. Opening the name for writing
// would follow the link and overwrite victim, so the link has to go before the new file takes its
// place.
TEST(ExtractSafety, LinkAtTheOutputNameIsReplacedNotFollowed) {
    TempDir dir;
    kiv_test::write_file(dir / "victim", "untouched");
    mkdir((dir / "work").c_str(), 0755);
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "work/f").c_str()), 0);
    const auto result = extract_in(dir, {file_entry("f", "new bytes")}, "xf");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(kiv_test::read_file(dir / "victim"), "untouched");
    // lstat doesn't follow links, so a regular file here means that the link is gone.
    EXPECT_TRUE(S_ISREG(lstat_of(dir / "work/f").st_mode));
    EXPECT_EQ(kiv_test::read_file(dir / "work/f"), "new bytes");
}

// Both file names lead out of "work": a/../../up2.txt goes into a, back to "work" and then one
// level up. Dots matter only as a whole component of the entry's name, so "..dots" is an ordinary
// file and a link target may hold "../".
TEST(ExtractSafety, DotDotNamesWriteNothingOutside) {
    TempDir dir;
    const auto result = extract_in(dir, {
                                            file_entry("../up.txt", "escaped"),
                                            file_entry("a/../../up2.txt", "escaped"),
                                            link_entry("../uplink|target"),
                                            link_entry("fine|../target/with/dots"),
                                            file_entry("..dots", "a name, not a component"),
                                        });
    EXPECT_EQ(result.status, 2) << result.err;
    // Comparing the whole listing catches up.txt, up2.txt and uplink in one check, along with any
    // other stray name.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"arc.lzh", "work"}));
    EXPECT_EQ(link_target(dir / "work/fine"), "../target/with/dots");
    EXPECT_EQ(kiv_test::read_file(dir / "work/..dots"), "a name, not a component");
    // The name has to be refused before its parents are made, or an empty "a" would be left
    // behind.
    EXPECT_FALSE(kiv_test::file_exists(dir / "work/a"));
    for (const char* path : {"../up.txt", "a/../../up2.txt", "../uplink|target"})
        EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
}

// Mode 0555 would stop an ordinary user from creating ro/f, and each new member moves the
// directory's time. Stored modes and times can therefore hold only if they are applied after the
// members are written, although the directory entries come first in the archive.
TEST(ExtractDirectories, StoredTimeAndModeSurviveTheirMembers) {
    TempDir dir;
    const auto result = extract_in(dir, {
                                            directory_entry("ro/", 040555, 900000000),
                                            file_entry("ro/f", "member"),
                                            directory_entry("ro/inner/", 040500, 800000000),
                                            file_entry("ro/inner/g", "deeper member"),
                                            directory_entry("plain/", 040750, 700000000),
                                        });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(kiv_test::read_file(dir / "work/ro/f"), "member");
    EXPECT_EQ(kiv_test::read_file(dir / "work/ro/inner/g"), "deeper member");
    const struct {
        const char* path;
        unsigned mode;
        time_t stamp;
    } expected[] = {
        {"ro", 0555, 900000000}, {"ro/inner", 0500, 800000000}, {"plain", 0750, 700000000}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const struct stat status = lstat_of(dir / "work/" + e.path);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, e.mode);
        EXPECT_EQ(status.st_mtime, e.stamp);
    }
    chmod((dir / "work/ro/inner").c_str(), 0755); // let TempDir clean up as any user
    chmod((dir / "work/ro").c_str(), 0755);
}

// A fatal error later in the walk still leaves the directories made before
// it with their stored attributes.
TEST(ExtractDirectories, AttributesAreRestoredWhenAFatalErrorEndsTheWalk) {
    TempDir dir;
    std::string archive = build_archive(
        {directory_entry("made/", 040750, 700000000), file_entry("made/f", "member")});
    archive.pop_back(); // the end mark; a header of an unknown level follows
    std::string bad_header(41, '\0');
    bad_header[0] = '\x1e';
    bad_header[20] = '\x07'; // the level
    archive += bad_header;
    kiv_test::write_file(dir / "arc.lzh", archive);
    mkdir((dir / "work").c_str(), 0755);
    const auto result = kiv_test::run_kiv({"x", dir / "arc.lzh"}, in_dir(dir / "work"));
    // A fatal error gives 1, whereas the tests with refused entries expect 2 and a walk that
    // continues.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Unknown level header"), std::string::npos) << result.err;
    EXPECT_EQ(kiv_test::read_file(dir / "work/made/f"), "member");
    const struct stat status = lstat_of(dir / "work/made");
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    EXPECT_EQ(status.st_mtime, 700000000);
}

// The link takes the place of the directory "d" while the mode and time stored for "d" may still
// be waiting. Applying them by name at the end would follow the link and give outside the mode
// 0700 and the time 123456789.
TEST(ExtractDirectories, DirectoryReplacedByALinkKeepsItsAttributesOffTheTarget) {
    TempDir dir;
    mkdir((dir / "outside").c_str(), 0755);
    // The umask can cut the mode given to mkdir, so it is set again to make the later comparison
    // with 0755 exact.
    chmod((dir / "outside").c_str(), 0755);
    const auto result = extract_in(
        dir, {directory_entry("d/", 040700, 123456789), link_entry("d|" + dir / "outside")}, "xf");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(link_target(dir / "work/d"), dir / "outside");
    const struct stat status = lstat_of(dir / "outside");
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_NE(status.st_mtime, 123456789);
}

TEST(ExtractLinks, MissingParentsAreMadeFirst) {
    TempDir dir;
    const auto result = extract_in(dir, {link_entry("p/q/l|target")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(link_target(dir / "work/p/q/l"), "target");
    // The whole output is compared, so making p and p/q must not add a line without the verbose
    // option.
    EXPECT_EQ(result.out, "Symbolic Link p/q/l -> target\n");
    EXPECT_EQ(result.err, "");
}

// The entry has no "|", so its target is empty and the system refuses such a link. The old file
// must not be removed before the link is known to work, or it would be lost with nothing in its
// place.
TEST(ExtractLinks, LinkWithoutTargetKeepsWhatStandsThere) {
    TempDir dir;
    mkdir((dir / "work").c_str(), 0755);
    kiv_test::write_file(dir / "work/n", "precious");
    const auto result = extract_in(dir, {link_entry("n")}, "xf");
    EXPECT_EQ(kiv_test::read_file(dir / "work/n"), "precious");
    EXPECT_NE(result.err.find("Kiv: Warning: Can't make Symbolic Link :  n\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("Symbolic Link n -> \n"), std::string::npos) << result.out;
}

// Changing the owner of an executable clears its set-user-ID and set-group-ID bits. If the mode
// were set first, 06755 would end up as 0755.
TEST(ExtractAttributes, OwnerIsSetBeforeModeAndOnTheLinkItself) {
    if (getuid() != 0) GTEST_SKIP() << "owners are restored only by the superuser";
    TempDir dir;
    TestEntry program = file_entry("suid", "#!/bin/true\n", 0106755, 1100000000);
    program.uid = 1234;
    program.gid = 2345;
    // The link points at the program, so an owner change that followed it would give suid the ids
    // 4321 and 5432 and fail the checks on the file.
    TestEntry link = link_entry("lnk|suid");
    link.uid = 4321;
    link.gid = 5432;
    const auto result = extract_in(dir, {program, link});
    EXPECT_EQ(result.status, 0) << result.err;
    const struct stat file = lstat_of(dir / "work/suid");
    EXPECT_EQ(file.st_mode & 07777, 06755u);
    EXPECT_EQ(file.st_uid, 1234u);
    EXPECT_EQ(file.st_gid, 2345u);
    EXPECT_EQ(file.st_mtime, 1100000000);
    const struct stat own = lstat_of(dir / "work/lnk");
    EXPECT_EQ(own.st_uid, 4321u);
    EXPECT_EQ(own.st_gid, 5432u);
}

// 010644 holds the file type of a FIFO, 010000, with permissions 0644. Such an entry is reported
// and counts towards status 2, but its data must not be written, and the entry after it is still
// extracted.
TEST(ExtractEntries, UnknownKindIsReportedAndPassedOver) {
    TempDir dir;
    const auto result = extract_in(
        dir, {file_entry("fifo", "data", 010644), file_entry("after.txt", "still here")});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("Kiv: Error: Unknown information fifo\n"), std::string::npos)
        << result.err;
    EXPECT_FALSE(kiv_test::file_exists(dir / "work/fifo"));
    EXPECT_EQ(kiv_test::read_file(dir / "work/after.txt"), "still here");
}

// All kinds of entry used in these tests appear once, plus a file that already exists. The output
// is compared in full, and an existing name gets a remark instead of a question.
TEST(ExtractEntries, NoExecuteReportsAndWritesNothing) {
    TempDir dir;
    mkdir((dir / "work").c_str(), 0755);
    kiv_test::write_file(dir / "work/old", "old");
    const auto result = extract_in(
        dir,
        {file_entry("new", "n"), file_entry("old", "o"), directory_entry("d/"), link_entry("l|t")},
        "xn");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "EXTRACT new\n"
                          "EXTRACT old but file is exist.\n"
                          "EXTRACT d/ (directory)\n"
                          "EXTRACT l|t (directory)\n");
    // The listing must hold nothing but the file put there beforehand, so even the directory entry
    // may not be carried out.
    EXPECT_EQ(names_in(dir / "work"), (std::set<std::string>{"old"}));
    EXPECT_EQ(kiv_test::read_file(dir / "work/old"), "old");
}

TEST(ExtractEntries, NoExecuteInTestAndPrintNamesTheFile) {
    const struct {
        const char* command;
        const char* out;
    } cases[] = {{"tn", "VERIFY f\n"}, {"pn", "EXTRACT f\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A new directory for each command keeps the check for an empty "work" independent of the
        // previous case.
        TempDir dir;
        const auto result = extract_in(dir, {file_entry("f", "data")}, c.command);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(names_in(dir / "work").empty());
    }
}

// With no terminal to ask on, the answer is No: the file stays, nothing is printed and the status
// is still 0. extract_in takes no run options, so the steps are written out here to set
// stdin_null.
TEST(ExtractEntries, ExistingFileIsKeptWithoutATerminal) {
    TempDir dir;
    mkdir((dir / "work").c_str(), 0755);
    kiv_test::write_file(dir / "work/old", "mine");
    kiv_test::write_file(dir / "arc.lzh", build_archive({file_entry("old", "theirs")}));
    RunOptions options = in_dir(dir / "work");
    options.stdin_null = true;
    const auto result = kiv_test::run_kiv({"x", dir / "arc.lzh"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(kiv_test::read_file(dir / "work/old"), "mine");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

// One line is expected for each missing parent. The order is that of the messages only, since on
// disk "a" has to exist before "a/b" can be made in it.
TEST(ExtractEntries, VerboseNamesEveryDirectoryMadeDeepestFirst) {
    TempDir dir;
    const auto result = extract_in(dir, {file_entry("a/b/c/f", "x")}, "xqv");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Making directory \"a/b/c\".\n"
                          "Making directory \"a/b\".\n"
                          "Making directory \"a\".\n");
    EXPECT_EQ(kiv_test::read_file(dir / "work/a/b/c/f"), "x");
}

// A pipe can't be rewound or skipped by seeking, so the data of each entry passed over has to be
// read to its exact end. If one byte too few or too many were taken, the next header would be read
// from the wrong place and last.txt would be lost.
TEST(ExtractStdin, PipedArchiveWithRefusedEntriesKeepsItsPlace) {
    TempDir dir;
    mkdir((dir / "outside").c_str(), 0755);
    RunOptions options = in_dir(dir.path());
    // The entries are passed over for different reasons: a link in the path, a name leading
    // upwards, a FIFO type and the method "-zz9-". Their sizes differ too, from 700 to 5000 bytes,
    // so a skip of a fixed length could not get through all of them.
    options.input = build_archive({
        link_entry("d|" + dir / "outside"),
        file_entry("d/x", std::string(5000, 'e')),
        file_entry("../up", std::string(3000, 'u')),
        file_entry("fifo", std::string(700, 'f'), 010644),
        TestEntry{"odd", std::string(900, 'o'), 0100644, 1000000000, 0, 0, "-zz9-"},
        file_entry("last.txt", "the walk kept its place"),
    });
    const auto result = kiv_test::run_kiv({"x", "-"}, options);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_TRUE(names_in(dir / "outside").empty());
    EXPECT_EQ(kiv_test::read_file(dir / "last.txt"), "the walk kept its place");
}

} // namespace

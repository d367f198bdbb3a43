// The delete command through the command line: which entries go, that the
// kept ones keep their bytes, the backup, permissions, noexec, quiet, the
// would-be-empty case, self-extracting archives and malformed archives.
#include "harness.h"
#include "json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kiv_test::copy_fixture;
using kiv_test::file_exists;
using kiv_test::fixture;
using kiv_test::Json;
using kiv_test::names_in;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::TempDir;

// Runs the program in temporary directories, in most tests on copies of fixture archives, and
// compares status, output, directory listing and file bytes with expected values. Those values do
// not come from the program: the manifest gives the offset, length and stored name of the entries,
// and a `keep` predicate picks the survivors. From that one predicate the helpers build both the
// archive bytes and the report lines, so a test states its selection once. The tests share the
// manifest and the fixtures, which they just read, and each makes its own directories, so they can
// run in any order.
kiv_test::RunOptions in_directory(const std::string& cwd, const std::string& input = "",
                                  bool stdin_null = false) {
    kiv_test::RunOptions options;
    options.cwd = cwd;
    options.input = input;
    options.stdin_null = stdin_null;
    return options;
}

// Finds an archive description by its id with a linear search and returns a reference, which
// callers hold for the rest of the test. An unknown id throws, so a mistyped id stops the test
// instead of comparing against nothing.
const Json& archive_of(const std::string& id) {
    const Json& archives = kiv_test::manifest()["archives"];
    for (std::size_t i = 0; i < archives.size(); i++)
        if (archives[i]["id"].as_string() == id) return archives[i];
    throw std::runtime_error("no fixture " + id);
}

// The manifest holds names as hex, so what comes back is the stored bytes. A symbolic link is
// stored as name and target joined by a bar, as in "bin/sh|busybox", and `keep` predicates see
// that whole string.
std::string entry_name(const Json& entry) {
    return kiv_test::from_hex(entry["name_hex"].as_string());
}

// The archive that keeping the entries for which `keep` holds must give:
// their bytes, in order, and the end mark.
std::string expected_archive(const std::string& original, const Json& archive,
                             const std::function<bool(const std::string&)>& keep) {
    std::string bytes;
    const Json& entries = archive["entries"];
    for (std::size_t i = 0; i < entries.size(); i++) {
        if (!keep(entry_name(entries[i]))) continue;
        // Offsets count from the start of the fixture file, so anything lying outside the entries
        // is left out of the result, such as the program part in front of a self-extracting
        // archive.
        bytes += original.substr(static_cast<std::size_t>(entries[i]["offset"].as_int()),
                                 static_cast<std::size_t>(entries[i]["length"].as_int()));
    }
    // The end mark is added as a character because a "\0" literal would append an empty string and
    // leave the mark out.
    return bytes + '\0';
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test must come first: for "a" and ".txt" the subtraction 1 - 4 would wrap to a huge
    // position and compare would throw.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The report lines for the entries that `keep` leaves out, in archive order.
std::string expected_report(const Json& archive,
                            const std::function<bool(const std::string&)>& keep) {
    std::string out;
    const Json& entries = archive["entries"];
    for (std::size_t i = 0; i < entries.size(); i++) {
        const std::string name = entry_name(entries[i]);
        if (keep(name)) continue;
        // Splits a link at the first bar: in "bin/sh|busybox" it stands at index 6, which gives
        // "delete bin/sh -> busybox".
        const std::size_t bar = name.find('|');
        if (bar == std::string::npos)
            out += "delete " + name + "\n";
        else
            out += "delete " + name.substr(0, bar) + " -> " + name.substr(bar + 1) + "\n";
    }
    return out;
}

// Pairs the operands given to the command with an independent statement of what must survive. A
// case that selects nothing should have a single operand, because the check on standard error
// names just the first.
struct SelectionCase {
    std::string label;
    std::vector<std::string> operands;
    std::function<bool(const std::string&)> keep; // by stored name
};

// unix.lzh: directories, links, long and non-ASCII names.
TEST(DeleteCli, SelectsByWholeNameAndKeepsBytes) {
    const std::vector<SelectionCase> cases = {
        {"one file", {"empty.dat"}, [](const std::string& n) { return n != "empty.dat"; }},
        {"pattern over directories",
         {"*.txt"},
         [](const std::string& n) { return !ends_with(n, ".txt"); }},
        {"symbolic link by its name",
         {"bin/sh"},
         [](const std::string& n) { return n != "bin/sh|busybox"; }},
        {"link target is not matched", {"busybox"}, [](const std::string&) { return true; }},
        {"case-sensitive", {"*.TXT"}, [](const std::string&) { return true; }},
        {"directory and its members",
         {"docs/*"},
         [](const std::string& n) { return n.rfind("docs/", 0) != 0; }},
        {"several operands",
         {"uplink", "sticky/", "nostamp.txt"},
         [](const std::string& n) {
             // Three kinds of entry go at once: a link compared with its target attached, a
             // directory whose stored name ends in a slash, and a plain file.
             return n != "uplink|../up/target" && n != "sticky/" && n != "nostamp.txt";
         }},
    };
    const Json& archive = archive_of("unix");
    const std::string original = read_file(fixture("archives/unix.lzh"));
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case, since a successful run rewrites the archive and leaves a
        // backup that would upset the next case's listing.
        TempDir dir;
        copy_fixture("archives/unix.lzh", dir.path());
        std::vector<std::string> args = {"d", "unix.lzh"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        const auto result = run_kiv(args, in_directory(dir.path()));
        // This comparison comes before the branch below, which looks at the real output: a run
        // that is silent when it should report has already failed here.
        EXPECT_EQ(result.out, expected_report(archive, c.keep));
        if (result.out.empty()) {
            // Nothing selected: reported, and the archive left as it was,
            // without a backup.
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, "Kiv: Error: Not found in archive: " + c.operands[0] + "\n");
            EXPECT_EQ(read_file(dir / "unix.lzh"), original);
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"unix.lzh"}));
            // No backup exists in this case, so the checks below do not apply.
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "unix.lzh"), expected_archive(original, archive, c.keep));
        EXPECT_EQ(read_file(dir / "unix.bak"), original);
        // The listing is compared as a whole set, so a leftover temporary file fails the test as
        // well.
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"unix.bak", "unix.lzh"}));
    }
}

TEST(DeleteCli, KeepsModeAndSecondRunOverwritesBackup) {
    TempDir dir;
    const std::string path = copy_fixture("archives/method05.lzh", dir.path());
    // Set explicitly so that the check further down does not depend on the mode the copy or the
    // umask happens to give.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string original = read_file(path);
    EXPECT_EQ(run_kiv({"d", "method05.lzh", "image05-l0.txt"}, in_directory(dir.path())).status, 0);
    // Taken between the two runs: the second backup must equal this state and not the original,
    // which proves that the first backup was replaced.
    const std::string once = read_file(path);
    EXPECT_EQ(run_kiv({"d", "method05.lzh", "image05-l1.bin"}, in_directory(dir.path())).status, 0);
    EXPECT_EQ(read_file(dir / "method05.bak"), once);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits: a regular file reports 0100640, and 0640 is left.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const Json& archive = archive_of("method05");
    // Two deletions in a row must give the same bytes as leaving both entries out of the original
    // in one step.
    EXPECT_EQ(read_file(path), expected_archive(original, archive, [](const std::string& n) {
                  return n != "image05-l0.txt" && n != "image05-l1.bin";
              }));
}

TEST(DeleteCli, QuietPrintsNothing) {
    TempDir dir;
    copy_fixture("archives/method07.lzh", dir.path());
    const auto result = run_kiv({"dq", "method07.lzh", "table07-l0.txt"}, in_directory(dir.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // Empty output would also fit a run that did nothing; the backup shows that the archive was
    // replaced.
    EXPECT_TRUE(file_exists(dir / "method07.bak"));
}

// With n the lines are printed, even with q, and nothing is touched or made.
TEST(DeleteCli, NoexecOnlyReports) {
    for (const std::string command : {"dn", "dnq", "dqn"}) {
        SCOPED_TRACE(command);
        TempDir dir;
        const std::string path = copy_fixture("archives/unix.lzh", dir.path());
        const std::string original = read_file(path);
        const auto result =
            run_kiv({command, "unix.lzh", "bin/sh", "empty*"}, in_directory(dir.path()));
        EXPECT_EQ(result.status, 0) << result.err;
        // The lines follow the order of the archive, not that of the operands: "bin/sh" is given
        // first but reported last.
        EXPECT_EQ(result.out, "delete empty.dat\ndelete empty0.dat\ndelete bin/sh -> busybox\n");
        EXPECT_EQ(read_file(path), original);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"unix.lzh"});
    }
}

// Counterpart of WouldBeEmpty: the same selection with n must not print the notice about an empty
// archive, because no archive was going to be made.
TEST(DeleteCli, NoexecDeletingEverythingChangesNothing) {
    TempDir dir;
    copy_fixture("archives/method01.lzh", dir.path());
    const auto result = run_kiv({"dn", "method01.lzh", "*"}, in_directory(dir.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("would be empty"), std::string::npos);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"method01.lzh"});
}

TEST(DeleteCli, WouldBeEmpty) {
    TempDir dir;
    const std::string original = read_file(fixture("archives/method01.lzh"));
    copy_fixture("archives/method01.lzh", dir.path());
    const auto result = run_kiv({"dq", "method01.lzh", "*"}, in_directory(dir.path()));
    EXPECT_EQ(result.status, 0);
    // The notice appears in spite of q, while the delete lines are suppressed. The result counts
    // as success, with status 0.
    EXPECT_EQ(result.out,
              "New archive file \"method01.lzh\" is not created because it would be empty.\n");
    // The archive is gone under its own name and survives as the backup, so the user can still get
    // the entries back.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"method01.bak"});
    EXPECT_EQ(read_file(dir / "method01.bak"), original);
}

// The self-extracting file becomes a plain archive named with ".lzh"; the
// program part is dropped and the file itself is kept as the backup.
TEST(DeleteCli, SelfExtractingArchiveBecomesPlainArchive) {
    const std::string original = read_file(fixture("archives/setup.exe"));
    const Json& archive = archive_of("sfx_level0");
    struct Case {
        std::string command;
        std::string out;
    };
    // The notice about the new name is silenced by q, unlike the would-be-empty notice.
    for (const Case& c :
         {Case{"d", "delete inside1.bin\nNew archive file is \"setup.lzh\"\n"}, Case{"dq", ""}}) {
        SCOPED_TRACE(c.command);
        TempDir dir;
        copy_fixture("archives/setup.exe", dir.path());
        const auto result =
            run_kiv({c.command, "setup.exe", "inside1.bin"}, in_directory(dir.path()));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        // The exact set also shows that no file is left under the name setup.exe.
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"setup.bak", "setup.lzh"}));
        EXPECT_EQ(read_file(dir / "setup.bak"), original);
        EXPECT_EQ(read_file(dir / "setup.lzh"),
                  expected_archive(original, archive,
                                   [](const std::string& n) { return n != "inside1.bin"; }));
    }
}

TEST(DeleteCli, SelfExtractingArchiveWouldBeEmpty) {
    TempDir dir;
    copy_fixture("archives/install.COM", dir.path());
    const auto result = run_kiv({"d", "install.COM", "inside*"}, in_directory(dir.path()));
    EXPECT_EQ(result.status, 0);
    // The report keeps archive order, in which inside2.txt precedes inside0.txt. The notice names
    // install.lzh, the file that would have been made, although the operand was install.COM.
    EXPECT_EQ(result.out, "delete inside2.txt\ndelete inside0.txt\n"
                          "New archive file \"install.lzh\" is not created because it would be "
                          "empty.\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"install.bak"});
}

TEST(DeleteCli, NoOperandsDoesNothing) {
    TempDir dir;
    copy_fixture("archives/method01.lzh", dir.path());
    // The last argument sets `stdin_null`, so that no names arrive on standard input, where the
    // command looks when it has no operands.
    const auto result = run_kiv({"d", "method01.lzh"}, in_directory(dir.path(), "", true));
    EXPECT_EQ(result.status, 2);
    // The blank before the newline is part of the expected message.
    EXPECT_EQ(result.err, "Kiv: Warning: No files given in argument, do nothing. \n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"method01.lzh"});
}

TEST(DeleteCli, OperandsFromStandardInput) {
    TempDir dir;
    copy_fixture("archives/method01.lzh", dir.path());
    const auto result =
        run_kiv({"d", "method01.lzh"}, in_directory(dir.path(), "\nnotes01-l0.txt\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "delete notes01-l0.txt\n");
}

TEST(DeleteCli, MissingArchiveIsFatal) {
    TempDir dir;
    const auto result = run_kiv({"d", "absent.lzh", "x"}, in_directory(dir.path()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Kiv: Fatal error: absent.lzh: No such file or directory\n");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Standard input is never an archive to delete from; the fatal error names
// "-" without a system reason that belongs to no file.
TEST(DeleteCli, StandardInputIsNoArchive) {
    TempDir dir;
    const auto result = run_kiv({"d", "-", "x"}, in_directory(dir.path(), "not an archive"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Kiv: Fatal error: -\n");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// An archive named without extension is found as is and backed up as
// name.bak; with w the temporary archive lies in that directory.
TEST(DeleteCli, ArchiveWithoutExtensionAndWorkDirectory) {
    TempDir dir;
    TempDir work;
    const std::string original = read_file(fixture("archives/method00.lzh"));
    // Written by hand because the archive needs a name other than the fixture's.
    kiv_test::write_file(dir / "arc", original);
    // The directory is attached to the command word itself, after "w=".
    const auto result = run_kiv({"dw=" + work.path(), "arc", "dir00/*"}, in_directory(dir.path()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "delete dir00/sub/notes00-l2.dat\ndelete dir00/notes00-empty\n");
    // The rewritten archive keeps the bare name, and no ".lzh" is added as it is for a
    // self-extracting file.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"arc", "arc.bak"}));
    // An empty work directory shows that the temporary archive was not left behind.
    EXPECT_TRUE(names_in(work.path()).empty());
    EXPECT_EQ(read_file(dir / "arc"),
              expected_archive(original, archive_of("method00"),
                               [](const std::string& n) { return n.rfind("dir00/", 0) != 0; }));
}

// A malformed archive ends the command before anything is replaced: the
// archive keeps its bytes and no temporary file or backup is left.
TEST(DeleteCli, MalformedArchiveIsLeftUntouched) {
    const Json& archives = kiv_test::manifest()["archives"];
    int checked = 0;
    for (std::size_t i = 0; i < archives.size(); i++) {
        const Json& archive = archives[i];
        // A null error marks a well-formed fixture, which has no expected failure to compare with.
        if (archive["error"].is_null()) continue;
        const std::string file = archive["file"].as_string();
        SCOPED_TRACE(file);
        TempDir dir;
        const std::string path = copy_fixture(file, dir.path());
        const std::string original = read_file(path);
        // The command runs inside the directory and the listing holds bare names, so the path is
        // cut after its last slash.
        const std::string name = path.substr(path.rfind('/') + 1);
        // The operand is meant to match nothing, yet the status and message must be those the
        // manifest gives for the malformed archive.
        const auto result = run_kiv({"d", name, "no-such-entry"}, in_directory(dir.path()));
        EXPECT_EQ(result.status, archive["error"]["status"].as_int());
        EXPECT_NE(result.err.find(archive["error"]["message"].as_string()), std::string::npos)
            << result.err;
        EXPECT_EQ(read_file(path), original);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
        checked++;
    }
    // Without this the test would pass unnoticed if the manifest listed no malformed archive.
    EXPECT_GT(checked, 0);
}

} // namespace

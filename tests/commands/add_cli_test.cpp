// The adding commands a, u, m and c from the command line: the merge with an
// old archive, the options, noexec reports, refusals of what the format cannot
// hold, round trips through extraction and the behaviour under interrupts and
// fatal errors.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/cleanup.h"
#include "format/header.h"

namespace {

using kiv_test::file_exists;
using kiv_test::random_bytes;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::temporaries_in;
using kiv_test::text_bytes;
using kiv_test::write_file;

// One entry of an archive as kiv's own reader sees it, with its raw bytes.
struct Entry {
    kiv::EntryHeader header;
    std::string method;
    std::string bytes; // header and data as stored
};

struct Archive {
    std::vector<Entry> entries;
    bool exact = false; // the entries and one end mark make up the whole file
};

// Walks the file header by header with kiv's reader and cuts each entry's raw bytes out of a full
// copy, so that tests can compare entries byte for byte.
Archive read_archive(const std::string& path) {
    // The reader runs inside the test process here, so the registry is reset before each walk.
    kiv::reset_cleanup_registry();
    Archive archive;
    std::string all = read_file(path);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened gives no entries and `exact` false, so a caller's comparison
    // fails instead of the test crashing.
    if (f == nullptr) return archive;
    long total = 0;
    for (;;) {
        long offset = std::ftell(f);
        Entry entry{};
        if (kiv::get_header(f, &entry.header, false) == 0) break;
        // The header size of a level-2 entry counts the whole header; at the other levels it
        // leaves out the first two bytes, which are added here.
        long length = entry.header.packed_size + entry.header.header_size +
                      (entry.header.header_level == 2 ? 0 : 2);
        entry.method.assign(entry.header.method, 5);
        entry.bytes =
            all.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
        // The reader stops after the header, so the data is skipped by seeking to where the next
        // header starts.
        std::fseek(f, offset + length, SEEK_SET);
        total = offset + length;
        archive.entries.push_back(entry);
    }
    std::fclose(f);
    // One zero byte must follow the last entry. With entries ending at offset 120 the file has to
    // be 121 bytes long. The size is compared first, which also keeps `back()` from being called
    // on an empty string.
    archive.exact = static_cast<long>(all.size()) == total + 1 && all.back() == '\0';
    return archive;
}

// Keeps the archive's order, so comparing the result with a list checks the sorting as well as the
// names.
std::vector<std::string> names_of(const Archive& archive) {
    std::vector<std::string> names;
    for (const Entry& e : archive.entries) names.push_back(e.header.name);
    return names;
}

// Returns the first match or null. The pointer leads into `archive`, so callers must keep that
// object in a variable while they use it.
const Entry* find_entry(const Archive& archive, const std::string& name) {
    for (const Entry& e : archive.entries)
        if (name == e.header.name) return &e;
    return nullptr;
}

using Names = std::vector<std::string>;

// Runs kiv inside `dir`, so that relative names in the arguments and messages stay short. Standard
// input is the null device, so a question cannot hold up the test.
RunResult kiv_in(const std::string& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = dir;
    options.stdin_null = true;
    return run_kiv(args, options);
}

void set_mtime(const std::string& path, std::time_t t) {
    // Access and modification time are both set to a whole second. The no-follow flag below makes
    // the call act on a link itself, not on its target.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class AddTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so no test sees another's files.
    TempDir dir;
    std::string path(const std::string& name) const { return dir / name; }
    void file(const std::string& name, const std::string& bytes) { write_file(path(name), bytes); }
    RunResult kiv(const std::vector<std::string>& args) { return kiv_in(dir.path(), args); }
    Archive archive(const std::string& name = "arc.lzh") { return read_archive(path(name)); }
};

TEST_F(AddTest, MergesOperandsIntoOldArchiveInNameOrder) {
    file("a", "first a");
    file("c", "c");
    // The operands are given as c, a on purpose: the archive must come out as a, c.
    ASSERT_EQ(kiv({"a", "arc.lzh", "c", "a"}).status, 0);
    Archive before = archive();
    const std::string before_bytes = read_file(path("arc.lzh"));
    ASSERT_EQ(names_of(before), (Names{"a", "c"}));

    file("b", "b");
    ASSERT_EQ(kiv({"a", "arc.lzh", "b"}).status, 0);
    Archive middle = archive();
    EXPECT_EQ(names_of(middle), (Names{"a", "b", "c"}));
    EXPECT_TRUE(middle.exact);
    // Unchanged entries are carried over byte for byte.
    EXPECT_EQ(middle.entries[0].bytes, before.entries[0].bytes);
    // The entry of c moved from index 1 to 2 because b was put in between, but its bytes must not
    // change.
    EXPECT_EQ(middle.entries[2].bytes, before.entries[1].bytes);
    // The previous archive is kept under the backup name.
    EXPECT_EQ(read_file(path("arc.bak")), before_bytes);

    file("a", "second version of a, longer than the first");
    file("d", "d");
    ASSERT_EQ(kiv({"a", "arc.lzh", "a", "d"}).status, 0);
    Archive after = archive();
    EXPECT_EQ(names_of(after), (Names{"a", "b", "c", "d"}));
    // The replacement text is 42 bytes long, which shows that the new contents were taken.
    EXPECT_EQ(after.entries[0].header.original_size, 42);
    EXPECT_EQ(after.entries[1].bytes, middle.entries[1].bytes);
    EXPECT_EQ(after.entries[2].bytes, middle.entries[2].bytes);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(AddTest, ReplacedEntryFoundLateInWalkOrderIsNotKeptTwice) {
    // Adding a tree writes top/sub/ and its members before top/sub.c, though
    // "sub.c" sorts before "sub/" by name.
    ASSERT_EQ(mkdir(path("top").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("top/sub").c_str(), 0755), 0);
    file("top/sub/x", "x");
    file("top/sub.c", "old");
    ASSERT_EQ(kiv({"a", "arc.lzh", "top"}).status, 0);
    // The byte '.' (0x2E) is smaller than '/' (0x2F), so plain name order would put top/sub.c
    // before top/sub/. The walk's order is the other one.
    ASSERT_EQ(names_of(archive()), (Names{"top/", "top/sub/", "top/sub/x", "top/sub.c"}));

    file("top/sub.c", "new contents");
    // In name order the operand belongs ahead of top/sub/, while its old entry lies behind that
    // directory. The merge must still find and drop the old entry.
    ASSERT_EQ(kiv({"a", "arc.lzh", "top/sub.c"}).status, 0);
    Archive after = archive();
    // A multiset keeps duplicates, so an entry stored twice shows up in both counts.
    std::multiset<std::string> names;
    for (const std::string& n : names_of(after)) names.insert(n);
    EXPECT_EQ(names.count("top/sub.c"), 1u);
    EXPECT_EQ(names.size(), 4u);
    ASSERT_NE(find_entry(after, "top/sub.c"), nullptr);
    EXPECT_EQ(find_entry(after, "top/sub.c")->header.original_size, 12);
}

// A link's entry name carries its target, but the entry stands for the
// link's path: adding a changed link, a file that became a link or a link
// that became a file replaces the one entry of that path.
TEST_F(AddTest, EntryOfALinkPathIsReplacedWhateverItsTarget) {
    file("a", "1");
    file("b", "2");
    struct Step {
        const char* link_target; // null: a regular file
        const char* expected_name;
    };
    // Between them the steps cover a link with a changed target, a link replaced by a file, and a
    // file replaced by a link.
    const Step steps[] = {{"a", "l|a"}, {"b", "l|b"}, {nullptr, "l"}, {"a", "l|a"}};
    for (const Step& step : steps) {
        // `symlink` fails on an existing path, so the old one goes first. In the first step there
        // is nothing to remove, and the result is ignored.
        std::remove(path("l").c_str());
        if (step.link_target != nullptr)
            ASSERT_EQ(symlink(step.link_target, path("l").c_str()), 0);
        else
            file("l", "plain");
        ASSERT_EQ(kiv({"aq", "arc.lzh", "l", "a"}).status, 0);
        EXPECT_EQ(names_of(archive()), (Names{"a", step.expected_name}));
    }

    // Extraction restores the link as last added.
    const std::string out = path("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // The archive is named relative to `out`, which is the working directory of this run.
    ASSERT_EQ(kiv_in(out, {"xq", "../arc.lzh"}).status, 0);
    // `readlink` does not end its result with a zero byte. The zeroed array, of which the last
    // byte is held back, makes it a valid C string.
    std::array<char, 16> target{};
    ASSERT_EQ(readlink((out + "/l").c_str(), target.data(), target.size() - 1), 1);
    EXPECT_STREQ(target.data(), "a");
}

TEST_F(AddTest, UpdateAddsOnlyStrictlyNewerFiles) {
    file("older", "o");
    file("same", "s");
    file("newer", "n");
    set_mtime(path("older"), 1000000000);
    set_mtime(path("same"), 1000000000);
    set_mtime(path("newer"), 1000000000);
    ASSERT_EQ(kiv({"a", "arc.lzh", "older", "same", "newer"}).status, 0);
    Archive before = archive();

    // All three old files get new contents, so only the time stamps can decide which are taken.
    // The stamps are set after the writes, since writing changes them.
    file("older", "o2");
    file("same", "s2");
    file("newer", "n2");
    file("fresh", "f");
    // One file goes two seconds back, one keeps its stamp and one goes two seconds ahead of its
    // entry. An equal stamp must not count as newer.
    set_mtime(path("older"), 999999998);
    set_mtime(path("same"), 1000000000);
    set_mtime(path("newer"), 1000000002);
    RunResult r = kiv({"uq", "arc.lzh", "older", "same", "newer", "fresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    Archive after = archive();
    // "fresh" is added although u only updates, because it is named and the archive has no entry
    // for it.
    EXPECT_EQ(names_of(after), (Names{"fresh", "newer", "older", "same"}));
    EXPECT_EQ(find_entry(after, "older")->bytes, find_entry(before, "older")->bytes);
    EXPECT_EQ(find_entry(after, "same")->bytes, find_entry(before, "same")->bytes);
    EXPECT_EQ(find_entry(after, "newer")->header.original_size, 2);
    EXPECT_EQ(find_entry(after, "newer")->header.unix_stamp, 1000000002);
}

TEST_F(AddTest, UpdateWithoutOperandsTakesNamesFromArchive) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    file("d/m", "m");
    file("kept", "k");
    file("gone", "g");
    // Equal old stamps for everything, so that the changes made after the first run are what makes
    // a file newer.
    for (const char* n : {"d", "d/m", "kept", "gone"}) set_mtime(path(n), 1000000000);
    ASSERT_EQ(kiv({"a", "arc.lzh", "d", "gone", "kept"}).status, 0);
    Archive before = archive();

    ASSERT_EQ(unlink(path("gone").c_str()), 0);
    file("kept", "kept, newer");
    set_mtime(path("kept"), 1000000010);
    // Creating this file also renews the time stamp of d itself.
    file("d/late", "added to the directory since");
    file("stranger", "not in the archive");
    RunResult r = kiv({"uq", "arc.lzh"});
    ASSERT_EQ(r.status, 0) << r.err;
    Archive after = archive();
    // Names come from the archive, but a directory among them is walked again, so d/late joins.
    // "stranger" stays out, and "gone" keeps its entry although the file no longer exists.
    EXPECT_EQ(names_of(after), (Names{"d/", "d/late", "d/m", "gone", "kept"}));
    EXPECT_EQ(find_entry(after, "gone")->bytes, find_entry(before, "gone")->bytes);
    EXPECT_EQ(find_entry(after, "d/m")->bytes, find_entry(before, "d/m")->bytes);
    EXPECT_EQ(find_entry(after, "kept")->header.original_size, 11);
}

// The names are gathered from the archive before anything is written: a
// header cut short there ends u at once, with the archive as it was and
// nothing else on standard error (a sanitizer build would add its report of
// memory the fatal end left behind).
TEST_F(AddTest, UpdateWithoutOperandsStopsAtADamagedHeader) {
    file("a.txt", "a");
    file("b.txt", "b");
    ASSERT_EQ(kiv({"aq", "arc.lzh", "a.txt", "b.txt"}).status, 0);
    std::string bytes = read_file(path("arc.lzh"));
    bytes.resize(bytes.size() - 8); // inside the second entry's header
    write_file(path("arc.lzh"), bytes);
    RunResult r = kiv({"u", "arc.lzh"});
    // Status 1 marks a fatal end; 2, in other tests here, marks a run that finished but left
    // something out.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Kiv: Fatal error: Invalid header (Kiv file ?)\n");
    EXPECT_EQ(read_file(path("arc.lzh")), bytes);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
    EXPECT_FALSE(file_exists(path("arc.bak")));
}

// With neither operands nor an archive there is nowhere to take names from, and the failed run
// must not leave a new file under the archive's name.
TEST_F(AddTest, UpdateWithoutArchiveIsFatal) {
    RunResult r = kiv({"u", "missing.lzh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Fatal error"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(path("missing.lzh")));
}

TEST_F(AddTest, WalkLeavesOutTheArchiveItself) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    file("d/f", "f");
    // The archive is created inside the very directory being added, so the walk could come across
    // it.
    ASSERT_EQ(kiv({"a", "d/arc.lzh", "d"}).status, 0);
    EXPECT_EQ(names_of(archive("d/arc.lzh")), (Names{"d/", "d/f"}));
    // Also when the directory is reached by another path.
    ASSERT_EQ(symlink("d", path("alias").c_str()), 0);
    // alias/arc.lzh and d/arc.lzh are one file under two paths, so comparing path strings would
    // not recognise it. The archive also exists already in this run, and the walk is sure to meet
    // it.
    ASSERT_EQ(kiv({"a", "alias/arc.lzh", "d"}).status, 0);
    EXPECT_EQ(names_of(archive("d/arc.lzh")), (Names{"d/", "d/f"}));
    EXPECT_TRUE(temporaries_in(path("d")).empty());
}

TEST_F(AddTest, LevelTwoHeadersOfEveryLengthReadBack) {
    // A level-2 header of exactly 256 bytes would start with a 0 byte.
    Names expected;
    // The letter depends on the length, so the names differ: 209 % 26 is 1 and gives 'b', 210
    // gives 'c'.
    for (std::size_t n : {200, 209, 210, 211, 250})
        expected.push_back(std::string(n, 'a' + n % 26));
    // Sorted because the archive is written in name order and is compared with this list. "zz"
    // comes behind all the letters used and can be appended afterwards.
    std::sort(expected.begin(), expected.end());
    for (const std::string& n : expected) file(n, n);
    // A short entry after the long ones is found only if the length of every header before it was
    // read correctly.
    file("zz", "last");
    expected.push_back("zz");
    std::vector<std::string> args = {"a2", "arc.lzh"};
    args.insert(args.end(), expected.begin(), expected.end());
    ASSERT_EQ(kiv(args).status, 0);
    Archive a = archive();
    EXPECT_EQ(names_of(a), expected);
    EXPECT_TRUE(a.exact);
}

TEST_F(AddTest, SelfExtractingArchiveBecomesPlainArchive) {
    // The copy keeps the fixture unchanged, as the run replaces the file it is given.
    std::string sfx = kiv_test::copy_fixture("archives/setup.exe", dir.path());
    const std::string sfx_bytes = read_file(sfx);
    file("inside1.bin", "replaced");
    file("new.txt", "new");
    RunResult r = kiv({"a", "setup.exe", "inside1.bin", "new.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("New archive file is \"setup.lzh\"\n"), std::string::npos) << r.out;
    Archive a = archive("setup.lzh");
    EXPECT_TRUE(a.exact);
    EXPECT_EQ(names_of(a), (Names{"inside0.txt", "inside1.bin", "inside2.txt", "new.txt"}));
    EXPECT_EQ(find_entry(a, "inside1.bin")->header.original_size, 8);
    // The old file becomes the backup unchanged, program part included, and no longer exists under
    // its own name.
    EXPECT_EQ(read_file(path("setup.bak")), sfx_bytes);
    EXPECT_FALSE(file_exists(path("setup.exe")));
}

TEST_F(AddTest, ReconstructIgnoresOldEntriesAndKeepsBackup) {
    file("a", "a");
    file("b", "b");
    ASSERT_EQ(kiv({"a", "arc.lzh", "a", "b"}).status, 0);
    std::string old_bytes = read_file(path("arc.lzh"));
    // Unlike a, c builds the archive from its operands alone: the entry of "a" is lost although
    // the file still exists. The old archive survives only as the backup.
    ASSERT_EQ(kiv({"c", "arc.lzh", "b"}).status, 0);
    EXPECT_EQ(names_of(archive()), (Names{"b"}));
    EXPECT_EQ(read_file(path("arc.bak")), old_bytes);
}

TEST_F(AddTest, NoOperandsDoesNothing) {
    RunResult r = kiv({"a", "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    // The space before the line end belongs to the message. The report goes to standard error, yet
    // the status stays 0.
    EXPECT_EQ(r.err, "Kiv: Error: No files given in argument, do nothing. \n");
    EXPECT_FALSE(file_exists(path("arc.lzh")));
}

TEST_F(AddTest, OperandsThatAllDisappearLeaveArchiveAlone) {
    file("a", "a");
    ASSERT_EQ(kiv({"a", "arc.lzh", "a"}).status, 0);
    std::string old_bytes = read_file(path("arc.lzh"));
    // The two operands fail in different ways: "nothing" does not exist, while the pipe exists but
    // is of a kind that cannot be archived.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    RunResult r = kiv({"a", "arc.lzh", "nothing", "pipe"});
    // Skipped operands give status 2, not the 1 of a fatal end. With none left, the archive must
    // not be rewritten or backed up at all.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Kiv: Cannot access \"nothing\", ignored."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Kiv: Cannot archive \"pipe\", ignored."), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("arc.lzh")), old_bytes);
    EXPECT_FALSE(file_exists(path("arc.bak")));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(AddTest, NoexecReportsAndChangesNothing) {
    file("a", "a");
    file("c", "c");
    ASSERT_EQ(kiv({"a", "arc.lzh", "a"}).status, 0);
    std::string old_bytes = read_file(path("arc.lzh"));

    RunResult r = kiv({"an", "arc.lzh", "a", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    // For a file already in the archive, the report of a is the bare word without its name.
    EXPECT_EQ(r.out, "REPLACE\nADD c\n");

    // A stamp 100 seconds ahead makes "a" newer than its entry, otherwise u would pass it over.
    // The report of u then reads ADD, not REPLACE.
    set_mtime(path("a"), std::time(nullptr) + 100);
    r = kiv({"un", "arc.lzh", "a", "c"});
    EXPECT_EQ(r.out, "ADD a\nADD c\n");

    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    file("d/f", "f");
    ASSERT_EQ(symlink("a", path("l").c_str()), 0);
    r = kiv({"mn", "arc.lzh", "c", "d", "l"});
    // The removals a move would make are listed too. A directory follows its contents, since it
    // can only be removed once empty.
    EXPECT_EQ(r.out,
              "ADD c\nADD d\nADD d/f\nADD l\n"
              "REMOVE FILE c.\nREMOVE FILE d/f.\nREMOVE DIRECTORY d\nREMOVE SYMBOLIC LINK l.\n");

    // Checked once, after the runs of a, u and m: none of them may have touched the archive or the
    // files.
    EXPECT_EQ(read_file(path("arc.lzh")), old_bytes);
    EXPECT_FALSE(file_exists(path("arc.bak")));
    EXPECT_TRUE(file_exists(path("c")));
    EXPECT_TRUE(file_exists(path("d/f")));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(AddTest, HeaderOnlyEntriesForEmptyFilesDirectoriesAndLinks) {
    file("empty", "");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    // The target does not exist, so the link must be archived from its text without being
    // followed.
    ASSERT_EQ(symlink("target/file", path("link").c_str()), 0);
    RunResult r = kiv({"a", "arc.lzh", "empty", "dir", "link"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("link -> target/file\t- Symbolic Link\n"), std::string::npos) << r.out;
    Archive a = archive();
    EXPECT_TRUE(a.exact);
    ASSERT_EQ(names_of(a), (Names{"dir/", "empty", "link|target/file"}));
    // The name alone carries a link's target, so links have no data either.
    for (const Entry& e : a.entries) {
        EXPECT_EQ(e.header.packed_size, 0) << e.header.name;
        EXPECT_EQ(e.header.original_size, 0) << e.header.name;
    }
    EXPECT_EQ(a.entries[0].method, "-qzd-");
    EXPECT_EQ(a.entries[2].method, "-qzd-");

    // Generic archives hold neither directories nor links.
    r = kiv({"ag", "gen.lzh", "empty", "dir", "link"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Symbolic Link"), std::string::npos);
    // Directory and link are dropped without a warning: the status above is still 0.
    EXPECT_EQ(names_of(archive("gen.lzh")), (Names{"empty"}));

    // Quiet adds print no link line.
    r = kiv({"aq", "q.lzh", "link"});
    EXPECT_EQ(r.out, "");
}

TEST_F(AddTest, IncompressibleFileIsStoredWithoutLeftovers) {
    // Random bytes do not shrink when packed, so every method has to fall back to storing this
    // file.
    file("noise", random_bytes(300000, 7));
    file("text", text_bytes(50000, 3));
    for (const char* word : {"a", "ao5", "ao6", "ao"}) {
        std::string name = std::string(word) + ".lzh";
        RunResult r = kiv({word, name, "noise", "text"});
        ASSERT_EQ(r.status, 0) << word << r.err;
        Archive a = archive(name);
        ASSERT_EQ(a.entries.size(), 2u) << word;
        // Packing is tried before the file is stored. If anything of that attempt were left
        // behind, the next entry or the end mark would be out of place.
        EXPECT_TRUE(a.exact) << word;
        EXPECT_EQ(a.entries[0].method, "-qz0-") << word;
        EXPECT_EQ(a.entries[0].header.packed_size, 300000) << word;
        EXPECT_EQ(a.entries[0].header.original_size, 300000) << word;
        // The fallback applies to one file only: the text after it must still be compressed.
        EXPECT_NE(a.entries[1].method, "-qz0-") << word;
        EXPECT_LT(a.entries[1].header.packed_size, 50000) << word;
    }
}

TEST_F(AddTest, MethodAndLevelOptionsChooseIdentifierAndHeader) {
    file("text", text_bytes(20000, 1));
    struct Case {
        const char* word;
        const char* method;
        int level;
    };
    // A digit right after the command sets the header level, one after 'o' the method. A bare 'o'
    // means -qz1- and level 0. Option g goes down to level 0 too, unless a level is given, as in
    // "ag2".
    const Case cases[] = {{"a", "-qz7-", 1},   {"az", "-qz0-", 1},  {"ao", "-qz1-", 0},
                          {"ao5", "-qz5-", 1}, {"ao6", "-qz6-", 1}, {"a2o7", "-qz7-", 2},
                          {"a0", "-qz7-", 0},  {"ag", "-qz7-", 0},  {"ag2", "-qz7-", 2}};
    for (const Case& c : cases) {
        // Each word gets an archive of its own, so no run merges into the result of another.
        std::string name = std::string("m") + c.word + ".lzh";
        RunResult r = kiv({c.word, name, "text"});
        ASSERT_EQ(r.status, 0) << c.word << r.err;
        Archive a = archive(name);
        ASSERT_EQ(a.entries.size(), 1u) << c.word;
        EXPECT_EQ(a.entries[0].method, c.method) << c.word;
        EXPECT_EQ(a.entries[0].header.header_level, c.level) << c.word;
        EXPECT_TRUE(a.exact) << c.word;
    }
}

TEST_F(AddTest, MoveRemovesAddedFilesAfterwards) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d/e").c_str(), 0755), 0);
    file("d/e/f", "f");
    file("g", "g");
    ASSERT_EQ(symlink("g", path("l").c_str()), 0);
    RunResult r = kiv({"mvq", "arc.lzh", "d", "g", "l"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Contents go before their directory: f, then e, then d. Option q silences the adding, while v
    // still has the removals listed.
    EXPECT_EQ(r.out, "Removed d/e/f.\nRemoved d/e.\nRemoved d.\nRemoved g.\nRemoved l.\n");
    EXPECT_FALSE(file_exists(path("d")));
    EXPECT_FALSE(file_exists(path("g")));
    EXPECT_FALSE(file_exists(path("l")));
    // Links are archived and removed as links; the target g has an entry of its own.
    EXPECT_EQ(names_of(archive()), (Names{"d/", "d/e/", "d/e/f", "g", "l|g"}));

    // Option d does the same for a.
    file("h", "h");
    ASSERT_EQ(kiv({"adq", "arc.lzh", "h"}).status, 0);
    EXPECT_FALSE(file_exists(path("h")));
}

// Naming the archive (or its backup) among the files to move adds it as it
// stood, but never removes the new archive or the backup afterwards.
TEST_F(AddTest, MoveNeverRemovesTheArchiveItself) {
    file("a", "a");
    ASSERT_EQ(kiv({"aq", "arc.lzh", "a"}).status, 0);
    ASSERT_EQ(kiv({"aq", "arc.lzh", "a"}).status, 0); // makes arc.bak
    file("n", "new");
    // A walk leaves the archive out, but here it is named as an operand, so its old contents are
    // added as an ordinary entry.
    RunResult r = kiv({"mq", "arc.lzh", "arc.lzh", "arc.bak", "n"});
    ASSERT_EQ(r.status, 2) << r.err;
    // Keeping the named archive is reported as a warning, hence status 2. The ordinary file n is
    // still moved.
    EXPECT_NE(r.err.find("Not removed, it is the archive: arc.lzh"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(path("arc.lzh")));
    EXPECT_TRUE(file_exists(path("arc.bak")));
    EXPECT_FALSE(file_exists(path("n")));
    EXPECT_EQ(names_of(archive()), (Names{"a", "arc.bak", "arc.lzh", "n"}));
}

TEST_F(AddTest, ArchiveOnStandardOutput) {
    file("f", text_bytes(5000, 9));
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    RunResult r = run_kiv({"a", "-", "f"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // The name "-" stands for standard output and must not become a file.
    EXPECT_FALSE(file_exists(path("-")));
    // The captured output is written to a file so that the usual reader can check it. `exact` then
    // shows that no message was mixed into the archive.
    file("out.lzh", r.out);
    Archive a = archive("out.lzh");
    EXPECT_TRUE(a.exact);
    EXPECT_EQ(names_of(a), (Names{"f"}));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(AddTest, TemporaryArchiveGoesToOptionWDirectory) {
    ASSERT_EQ(mkdir(path("work").c_str(), 0700), 0);
    file("f", "f");
    // Everything after "w=" is taken as the directory, so w has to be the last option in the word.
    std::string word = "aw=" + path("work");
    RunResult r = kiv({word, "arc.lzh", "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the temporary belongs in the work directory; the finished archive must arrive under its
    // own name in the current one.
    EXPECT_EQ(names_of(archive()), (Names{"f"}));
    EXPECT_TRUE(temporaries_in(path("work")).empty());
}

// --- What the format cannot hold ---

TEST_F(AddTest, RefusesFilesOfTwoGibibytesAndMore) {
    int fd = open(path("huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file by `ftruncate` normally leaves a hole, so the test does not write two
    // gibibytes. 1 << 31 is 2147483648, one more than a signed 32-bit size can hold; `off_t` keeps
    // the shift itself from overflowing.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
    close(fd);
    file("small", "small");
    RunResult r = kiv({"m", "arc.lzh", "huge", "small"});
    // One refused file does not stop the run: the others are archived and the status becomes 2.
    ASSERT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Kiv: Error: "), std::string::npos);
    EXPECT_NE(r.err.find("huge"), std::string::npos) << r.err;
    EXPECT_EQ(names_of(archive()), (Names{"small"}));
    // Move never removes what is not in the archive.
    EXPECT_TRUE(file_exists(path("huge")));
    EXPECT_FALSE(file_exists(path("small")));
}

TEST_F(AddTest, RefusesNamesLongerThanAHeaderHolds) {
    std::string d1(200, 'd');
    std::string f(60, 'f');
    ASSERT_EQ(mkdir(path(d1).c_str(), 0755), 0);
    file(d1 + "/" + f, "too long");     // 261 bytes
    // Dropping six letters turns 200 + 1 + 60 = 261 into 255, the longest name accepted here.
    file(d1 + "/" + f.substr(6), "ok"); // 255 bytes
    std::string target(250, 't');
    ASSERT_EQ(symlink(target.c_str(), path("ln").c_str()), 0);    // "ln|" + 250 = 253
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);  // 255
    ASSERT_EQ(symlink(target.c_str(), path("links").c_str()), 0); // 256
    // Level 2 is used so that the limit on the whole name is what counts, not the tighter limits
    // of levels 0 and 1 on the file part.
    RunResult r = kiv({"a2", "arc.lzh", d1, "ln", "link", "links"});
    ASSERT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(d1 + "/" + f), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("links"), std::string::npos) << r.err;
    // For links the limit covers path, separator and target together, so "link" fits with 255
    // bytes and "links" with 256 does not.
    EXPECT_EQ(names_of(archive()),
              (Names{d1 + "/", d1 + "/" + f.substr(6), "link|" + target, "ln|" + target}));
}

TEST_F(AddTest, RefusesFileNamePartsTooLongForLevelsZeroAndOne) {
    struct Case {
        const char* word;
        std::size_t longest; // file part that still fits
        int level;
    };
    // Each `longest` is tried together with a name one byte longer: with "a0", 221 bytes must fit
    // and 222 must be refused.
    const Case cases[] = {{"a0", 221, 0}, {"a", 230, 1}, {"ag", 233, 0}, {"ag1", 230, 1}};
    for (const Case& c : cases) {
        TempDir d;
        // Different letters keep the two long names from containing each other, so searching the
        // messages for one cannot find the other.
        std::string fits(c.longest, 'a');
        std::string over(c.longest + 1, 'b');
        write_file(d / fits, "fits");
        write_file(d / over, "over");
        write_file(d / "short", "short");
        RunResult r = kiv_in(d.path(), {c.word, "arc.lzh", fits, over, "short"});
        ASSERT_EQ(r.status, 2) << c.word << r.err;
        // The message must name the level in use and point to level 2, which can hold the name.
        std::string level = "header level " + std::to_string(c.level);
        EXPECT_NE(r.err.find("Kiv: Error: "), std::string::npos) << c.word;
        EXPECT_NE(r.err.find(level), std::string::npos) << c.word << r.err;
        EXPECT_NE(r.err.find("header level 2"), std::string::npos) << c.word << r.err;
        EXPECT_NE(r.err.find(over), std::string::npos) << c.word;
        EXPECT_EQ(r.err.find(fits), std::string::npos) << c.word;
        Archive a = read_archive(d / "arc.lzh");
        ASSERT_EQ(a.entries.size(), 2u) << c.word;
        EXPECT_TRUE(a.exact) << c.word;
        // The sizes identify the entries: "fits" has 4 bytes and "short" has 5, so the refused
        // file between them left nothing behind.
        EXPECT_EQ(a.entries[0].header.original_size, 4) << c.word;
        EXPECT_EQ(a.entries[1].header.original_size, 5) << c.word;

        // Level 2 holds the long part.
        r = kiv_in(d.path(), {"a2", "two.lzh", over});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(names_of(read_archive(d / "two.lzh")), (Names{over}));
    }
}

// --- Reliability ---

TEST_F(AddTest, MalformedOldArchiveIsFatalAndLeavesItUntouched) {
    file("f", text_bytes(10000, 5));
    for (const char* fixture :
         {"archives/bad_level3.lzh", "archives/bad_cut_rest.lzh", "archives/bad_ext_size1.lzh"}) {
        std::string copy = kiv_test::copy_fixture(fixture, dir.path());
        // kiv runs inside the directory, so only the part after the last slash is passed to it.
        std::string base = copy.substr(copy.find_last_of('/') + 1);
        std::string before = read_file(copy);
        RunResult r = kiv({"a", base, "f"});
        EXPECT_EQ(r.status, 1) << fixture;
        EXPECT_NE(r.err.find("Fatal error"), std::string::npos) << fixture << r.err;
        // The damage must be noticed before the original is replaced, so the copy has to keep its
        // exact bytes.
        EXPECT_EQ(read_file(copy), before) << fixture;
        EXPECT_TRUE(temporaries_in(dir.path()).empty()) << fixture;
    }
    EXPECT_FALSE(file_exists(path("bad_level3.bak")));
}

TEST_F(AddTest, NegativeEntrySizeInOldArchiveIsFatal) {
    file("f", "contents of f");
    ASSERT_EQ(kiv({"a2", "arc.lzh", "f"}).status, 0);
    // The bytes patched in below are f0 ff ff ff, lowest first, which is -16 as a signed 32-bit
    // number. Skipping such an entry would move backwards in the file.
    std::string bytes = read_file(path("arc.lzh"));
    // Level-2 packed size at offset 7; level 2 has no header checksum.
    for (int i = 0; i < 4; ++i) bytes[7 + i] = i == 0 ? '\xf0' : '\xff';
    write_file(path("arc.lzh"), bytes);
    file("g", "g");
    // The noexec run reads the old headers too, so it must refuse the archive just as the real run
    // does.
    for (const char* word : {"an", "a"}) {
        RunResult r = kiv({word, "arc.lzh", "g"});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_NE(r.err.find("Invalid header"), std::string::npos) << word << r.err;
        EXPECT_EQ(read_file(path("arc.lzh")), bytes) << word;
        EXPECT_TRUE(temporaries_in(dir.path()).empty()) << word;
    }
}

TEST_F(AddTest, UnreadableFileIsFatalAndLeavesArchiveUntouched) {
    std::string unreadable = path("locked");
    if (geteuid() == 0) {
        // Permission bits do not stop the superuser; this one refuses reading.
        unreadable = "/proc/sys/vm/drop_caches";
        if (access(unreadable.c_str(), F_OK) != 0 || open(unreadable.c_str(), O_RDONLY) >= 0)
            GTEST_SKIP() << "no unreadable file available";
    } else {
        file("locked", "secret");
        // With no permission bits set, the file can still be found but not opened by an ordinary
        // user.
        chmod(unreadable.c_str(), 0);
    }
    file("a", text_bytes(30000, 2));
    ASSERT_EQ(kiv({"a", "arc.lzh", "a"}).status, 0);
    std::string before = read_file(path("arc.lzh"));
    RunResult r = kiv({"a", "arc.lzh", "a", unreadable});
    // A missing file is only skipped with status 2, but one that exists and cannot be read ends
    // the whole run.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(unreadable), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("arc.lzh")), before);
    // No backup may appear either, because the old archive was never replaced.
    EXPECT_FALSE(file_exists(path("arc.bak")));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(AddTest, UnreadableArchiveIsNotReplaced) {
    file("f", "f");
    ASSERT_EQ(kiv({"a", "arc.lzh", "f"}).status, 0);
    const std::string before = read_file(path("arc.lzh"));
    // Write permission without read permission: kiv could replace this archive but not look
    // inside. Treating it as absent would lose its entries.
    chmod(path("arc.lzh").c_str(), 0200);
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    RunResult r;
    if (geteuid() == 0) {
        // The superuser reads anything: run as nobody in a directory open to it.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
        // The directory is opened to everyone so that a failure comes from the archive's own
        // permissions, not from being unable to create files beside it.
        chmod(dir.path().c_str(), 0777);
        const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534",
                                                    "--clear-groups", KIV_BINARY};
        std::vector<std::string> args = as_nobody;
        // A trial run first: nobody may be unable to reach the binary, and that failure would look
        // like the refusal being tested.
        args.push_back("--version");
        if (kiv_test::run_program("/usr/bin/setpriv", args, options).err.find("version") ==
            std::string::npos)
            GTEST_SKIP() << "kiv cannot run as nobody here";
        args = as_nobody;
        args.insert(args.end(), {"a", "arc.lzh", "f"});
        r = kiv_test::run_program("/usr/bin/setpriv", args, options);
    } else {
        r = run_kiv({"a", "arc.lzh", "f"}, options);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("arc.lzh"), std::string::npos) << r.err;
    // Permissions are restored first, since the test itself has to read the file for the
    // comparison.
    chmod(path("arc.lzh").c_str(), 0644);
    EXPECT_EQ(read_file(path("arc.lzh")), before);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// Starts kiv, interrupts it after `delay_us` microseconds (or never, when it
// ends first) and waits for it.
void run_and_interrupt(const std::string& cwd, const std::vector<std::string>& args,
                       useconds_t delay_us) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves by `_exit`, which does not run the exit handlers or flush the stream
        // buffers it inherited from the test process.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int null_fd = open("/dev/null", O_RDWR);
        // All three standard streams go to the null device, so nothing of the interrupted run
        // mixes with the test's output.
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char*> argv;
        // `execv` wants pointers to non-const characters and a null pointer at the end. The
        // strings belong to `args`, which lives until the call.
        argv.push_back(const_cast<char*>(KIV_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KIV_BINARY, argv.data());
        _exit(127);
    }
    usleep(delay_us);
    kill(pid, SIGINT); // the child is not reaped yet, so the id is still its own
    int status = 0;
    // A signal can break off the wait, so it is repeated. How the child ended does not matter: the
    // interrupt may come too late to stop it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

TEST_F(AddTest, InterruptLeavesOldOrNewArchiveAndNoTemporary) {
    file("old", "old entry");
    ASSERT_EQ(kiv({"a", "arc.lzh", "old"}).status, 0);
    const std::string old_bytes = read_file(path("arc.lzh"));
    // Six files of 300000 bytes make the run long enough for interrupts to land in different
    // phases.
    for (int i = 0; i < 6; ++i) file("big" + std::to_string(i), text_bytes(300000, i));

    // The archive an uninterrupted run makes.
    std::string reference = path("reference.lzh");
    // The reference starts from the same old archive and adds the same files, so a finished run on
    // arc.lzh must give the same bytes.
    write_file(reference, old_bytes);
    std::vector<std::string> args = {"aq", "reference.lzh"};
    for (int i = 0; i < 6; ++i) args.push_back("big" + std::to_string(i));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kiv(args).status, 0);
    auto duration_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    const std::string new_bytes = read_file(reference);
    // The reference and its backup have served their purpose; only their contents and the measured
    // time are used from here on.
    unlink(reference.c_str());
    unlink(path("reference.bak").c_str());

    args[1] = "arc.lzh";
    // Interrupts spread over the whole run, end included, whatever the
    // machine's speed: fractions of the duration of the reference run.
    std::vector<useconds_t> delays;
    // Steps of 5% from 0 to 120% of the measured time. A reference run of 200000 microseconds
    // gives 0, 10000, 20000 and so on up to 240000, which lets the last runs finish undisturbed.
    for (int k = 0; k <= 24; ++k) delays.push_back(static_cast<useconds_t>(duration_us * k / 20));
    for (useconds_t delay : delays) {
        // Any earlier round may have completed, so each one starts again from the old archive
        // without a backup.
        write_file(path("arc.lzh"), old_bytes);
        unlink(path("arc.bak").c_str());
        run_and_interrupt(dir.path(), args, delay);
        // An interrupt between setting the old archive aside and putting the new one in place must
        // not leave the name empty.
        ASSERT_TRUE(file_exists(path("arc.lzh"))) << "delay " << delay;
        std::string now = read_file(path("arc.lzh"));
        // Only the two complete states are allowed: a partly written archive would match neither.
        EXPECT_TRUE(now == old_bytes || now == new_bytes) << "delay " << delay;
        EXPECT_TRUE(temporaries_in(dir.path()).empty()) << "delay " << delay;
    }
}

// --- Round trips through extraction ---

struct Expected {
    // File type and permission bits are kept apart, because type is compared for every entry but
    // mode only where the archive stores it.
    mode_t type;
    mode_t mode;
    std::time_t mtime;
    uid_t uid;
    gid_t gid;
    std::string content; // file bytes or link target
};

void collect(const std::string& root, const std::string& rel,
             std::map<std::string, Expected>& out) {
    // Keys are relative to `root`, so trees in different places can be compared. The root
    // directory itself gets no record.
    std::string full = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(full.c_str());
    ASSERT_NE(d, nullptr) << full;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Following these two names would make the recursion endless.
        if (name == "." || name == "..") continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string p = root + "/" + r;
        struct stat s;
        // `lstat` describes a link itself; `stat` would report its target and hide the difference.
        ASSERT_EQ(lstat(p.c_str(), &s), 0);
        Expected x{static_cast<mode_t>(s.st_mode & S_IFMT),
                   static_cast<mode_t>(s.st_mode & 07777),
                   s.st_mtime,
                   s.st_uid,
                   s.st_gid,
                   ""};
        if (S_ISREG(s.st_mode)) x.content = read_file(p);
        if (S_ISLNK(s.st_mode)) {
            char buf[4096];
            // The result has no ending zero byte, so the returned count sets the length of the
            // string.
            ssize_t n = readlink(p.c_str(), buf, sizeof buf);
            ASSERT_GE(n, 0);
            x.content.assign(buf, static_cast<std::size_t>(n));
        }
        out[r] = x;
        // The type comes from `lstat`, so a link to a directory is recorded but not entered.
        if (S_ISDIR(s.st_mode)) collect(root, r, out);
    }
    closedir(d);
}

// A tree with files of several sizes (0, 1, incompressible, several window
// lengths), nested directories, a symbolic link and odd modes; `flat` keeps
// everything in one directory, for levels that store no directory part.
void make_tree(const std::string& root, bool flat, bool with_link) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // In a flat tree `sub` and `deep` are the root itself, so the same writes below put every file
    // into one directory.
    std::string sub = flat ? root : root + "/sub";
    std::string deep = flat ? root : root + "/sub/deeper";
    if (!flat) {
        ASSERT_EQ(mkdir(sub.c_str(), 0750), 0);
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/empty_dir").c_str(), 0705), 0);
    }
    write_file(root + "/zero", "");
    write_file(root + "/one", "1");
    write_file(root + "/text.txt", text_bytes(20000, 11));
    write_file(sub + "/big.txt", text_bytes(400000, 12));
    write_file(sub + "/noise.bin", random_bytes(150000, 13));
    write_file(deep + "/mixed", text_bytes(70000, 14) + random_bytes(5000, 15) + "tail");
    write_file(root + "/private", "only mine");
    // Modes are set by `chmod` after writing, as the process's umask does not affect it.
    chmod((root + "/private").c_str(), 0600);
    write_file(root + "/runnable", "#!/bin/sh\n");
    chmod((root + "/runnable").c_str(), 0751);
    write_file(root + "/readonly", "ro");
    chmod((root + "/readonly").c_str(), 0444);
    // Only the superuser may give a file to another owner.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((root + "/text.txt").c_str(), 1234, 5678), 0);
    }
    if (with_link) {
        ASSERT_EQ(symlink("text.txt", (root + "/link").c_str()), 0);
    }
    std::time_t t = 1200000000;
    std::map<std::string, Expected> all;
    // Time stamps come last, once the tree is complete, because creating a file or directory
    // changes the stamp of the directory around it.
    collect(root, "", all);
    for (const auto& [rel, x] : all) {
        // Link times are not compared after extraction, so they are left alone.
        if (x.type == S_IFLNK) continue;
        set_mtime(root + "/" + rel, t);
        // Each path gets a stamp of its own, 86402 seconds after the one before, so mixed-up
        // stamps would show. Start and step are even, so every stamp is too and fits a clock that
        // counts in steps of two seconds.
        t += 3600 * 24 + 2;
    }
    set_mtime(root, t);
}

struct RoundTrip {
    const char* word;
    bool flat;    // levels 0: no directory part is stored
    bool generic; // g: names, data and the generic time stamp only
};

// GoogleTest finds this function by the argument's type and prints the command word instead of the
// raw bytes of the structure.
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.word;
}

class AddRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(AddRoundTrip, ExtractionRestoresTree) {
    const RoundTrip& c = GetParam();
    // Separate directories for source and result, so a file missing from the archive cannot be
    // supplied by the original tree.
    TempDir src;
    TempDir out;
    std::string root = src / "tree";
    // Option g drops links, so a tree meant for it must not contain one.
    make_tree(root, c.flat, !c.generic);
    std::map<std::string, Expected> expected;
    // Recorded from the disk after all changes, so the umask or a missing right to change owners
    // is already reflected.
    collect(root, "", expected);

    // Quiet: 'q' may not follow a final 'o' (it would be read as a method).
    std::string word = c.word;
    // "ao" becomes "aqo", while "a0o5" becomes "a0o5q".
    word = word.back() == 'o' ? word.substr(0, word.size() - 1) + "qo" : word + "q";
    // The archive lies beside the tree, not inside it, so it cannot become part of what is added
    // or compared.
    std::string arc = src / "rt.lzh";
    // Flat trees are added file by file from inside, so no directory is named.
    RunResult r;
    if (c.flat) {
        std::vector<std::string> args = {word, arc};
        for (const auto& [rel, x] : expected) args.push_back(rel);
        r = kiv_in(root, args);
    } else {
        r = kiv_in(src.path(), {word, arc, "tree"});
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_archive(arc).exact);

    r = kiv_in(out.path(), {"xq", arc});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Expected> got;
    // Flat entries carry no directory part and land directly in the output directory; the others
    // bring "tree" along.
    std::string restored = c.flat ? out.path() : out / "tree";
    collect(restored, "", got);
    // With equal counts and every expected path found below, no extra file can have been extracted
    // either.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [rel, x] : expected) {
        auto it = got.find(rel);
        ASSERT_NE(it, got.end()) << rel;
        const Expected& y = it->second;
        EXPECT_EQ(y.type, x.type) << rel;
        EXPECT_TRUE(y.content == x.content)
            << rel << ": " << y.content.size() << " bytes instead of " << x.content.size();
        // For links only the type and the target are checked.
        if (x.type == S_IFLNK) continue;
        if (x.type == S_IFREG) {
            // Modification times are compared for regular files only, not for directories.
            EXPECT_EQ(y.mtime, x.mtime) << rel;
        }
        // A generic archive stores neither mode nor owner, so the checks end here for it.
        if (c.generic) continue;
        EXPECT_EQ(y.mode, x.mode) << rel;
        // An ordinary user cannot give files away, so the stored owner is restored only for the
        // superuser.
        if (geteuid() == 0) {
            EXPECT_EQ(y.uid, x.uid) << rel;
            EXPECT_EQ(y.gid, x.gid) << rel;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    MethodsAndLevels, AddRoundTrip,
    ::testing::Values(RoundTrip{"a", false, false}, RoundTrip{"az", false, false},
                      RoundTrip{"ao5", false, false}, RoundTrip{"ao6", false, false},
                      RoundTrip{"a2", false, false}, RoundTrip{"a2z", false, false},
                      RoundTrip{"ao", true, false}, RoundTrip{"a0", true, false},
                      RoundTrip{"a0o5", true, false}, RoundTrip{"ag", true, true},
                      RoundTrip{"ag2", true, true}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, and they must be
        // unique. The command words are all different, and an '=' from an option with a value is
        // replaced.
        std::string n = info.param.word;
        for (char& ch : n)
            if (ch == '=') ch = '_';
        return n;
    });

} // namespace

// Directory listing and the cleaning of name lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/gather.h"
#include "common/cleanup.h"
#include "harness.h"

namespace {

using kiv_test::TempDir;
using kiv_test::write_file;

// A failed listing is recorded and turned into an empty list, so the caller's comparison still
// runs instead of reading an optional without a value. With the default argument no file is left
// out.
std::vector<std::string> list(const std::string& directory, const kiv::LeftOut& left_out = {}) {
    const kiv::SystemResult<std::optional<kiv::GatheredNames>> members =
        kiv::find_files(directory.c_str(), left_out, false);
    EXPECT_TRUE(members.value.has_value()) << directory;
    return members.value ? members.value->names : std::vector<std::string>{};
}

// Standard error is captured around the cleaning alone, so err receives exactly what that call
// printed, or an empty string. A caller interested only in names and messages can leave the last
// argument null.
std::vector<std::string> cleaned(const std::vector<std::string>& names, std::string* err,
                                 std::vector<kiv::UnusableName>* unusable = nullptr) {
    ::testing::internal::CaptureStderr();
    kiv::GatheredNames kept = kiv::cleaning_files(names);
    *err = ::testing::internal::GetCapturedStderr();
    if (unusable != nullptr) *unusable = kept.unusable;
    return kept.names;
}

// The clean-up registry is global to the process, so it is reset on both sides of each test to
// keep one test's entries out of the next.
class Gather : public ::testing::Test {
  protected:
    void SetUp() override { kiv::reset_cleanup_registry(); }
    void TearDown() override { kiv::reset_cleanup_registry(); }
    TempDir dir;
};

TEST_F(Gather, ListsOneLevelSortedWithHiddenNamesAndWithoutDots) {
    // Created before "a", so a listing in order of creation would not match the sorted one
    // expected below.
    write_file(dir / "b", "");
    write_file(dir / "a", "");
    write_file(dir / ".hidden", "");
    mkdir((dir / "sub").c_str(), 0755);
    write_file(dir / "sub/deep", "");
    mkdir((dir / "zdir").c_str(), 0755);
    ASSERT_EQ(0, symlink("zdir", (dir / "link").c_str()));
    ASSERT_EQ(0, symlink("missing", (dir / "dangling").c_str()));
    // Members come back with the directory's path in front. After that common prefix the plain
    // byte order decides, and '.' sorts ahead of the letters, which puts ".hidden" first.
    const std::string p = dir.path() + "/";
    // The link to a directory is listed as itself and not descended into;
    // the directory's content is the caller's next call.
    EXPECT_EQ(list(dir.path()),
              (std::vector<std::string>{p + ".hidden", p + "a", p + "b", p + "dangling", p + "link",
                                        p + "sub", p + "zdir"}));
    // A trailing '/' is not doubled.
    EXPECT_EQ(list(p + "sub/"), (std::vector<std::string>{p + "sub/deep"}));
}

TEST_F(Gather, EmptyAndUnopenableDirectories) {
    mkdir((dir / "empty").c_str(), 0755);
    // An empty directory is a success: the optional holds a value whose list of names is empty.
    // Only a directory that could not be opened gives no value at all, and callers must keep the
    // two apart.
    EXPECT_EQ(list(dir / "empty"), std::vector<std::string>{});
    EXPECT_FALSE(kiv::find_files((dir / "absent").c_str(), nullptr, false).value.has_value());
}

TEST_F(Gather, AListingThatFailsSaysWhy) {
    write_file(dir / "file", "");
    mkdir((dir / "real").c_str(), 0755);
    ASSERT_EQ(0, symlink("real", (dir / "link").c_str()));
    const struct {
        std::string directory;
        int reason;
    } cases[] = {
        {dir / "absent", ENOENT},
        {dir / "file", ENOTDIR},
        // A link at the last component is not followed: no directory.
        {dir / "link", ENOTDIR},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that a reason left by an earlier call cannot be taken for this
        // one's.
        errno = 0;
        const kiv::SystemResult<std::optional<kiv::GatheredNames>> listed =
            kiv::find_files(c.directory.c_str(), nullptr, false);
        EXPECT_FALSE(listed.value.has_value()) << c.directory;
        EXPECT_EQ(listed.error, c.reason) << c.directory;
    }
    // An invalid descriptor is reported through the same pair as a path that fails: no value, and
    // the reason in error.
    const kiv::SystemResult<std::optional<kiv::GatheredNames>> closed =
        kiv::list_directory(-1, "x", nullptr, false);
    EXPECT_FALSE(closed.value.has_value());
    EXPECT_EQ(closed.error, EBADF);
}

TEST_F(Gather, EachMemberComesWithTheStatusItWasLookedAtWith) {
    write_file(dir / "b", "bb");
    mkdir((dir / "a").c_str(), 0755);
    ASSERT_EQ(0, symlink("a", (dir / "c").c_str()));
    mkfifo((dir / "pipe").c_str(), 0644);
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    // The path given beside the descriptor supplies the prefix of the names. With the last
    // argument false the pipe causes no message here; it is only recorded in unusable.
    const kiv::SystemResult<std::optional<kiv::GatheredNames>> listed =
        kiv::list_directory(fd, dir.path(), nullptr, false, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(listed.value.has_value());
    const kiv::GatheredNames& members = *listed.value;
    ASSERT_EQ(members.names, (std::vector<std::string>{dir / "a", dir / "b", dir / "c"}));
    // Names and statuses are parallel lists matched by index, so their lengths must agree before
    // the loop reads both.
    ASSERT_EQ(members.statuses.size(), members.names.size());
    for (std::size_t i = 0; i < members.names.size(); ++i) {
        struct stat status {};
        // lstat rather than stat: "c" is a link to "a", and its status must be the link's own, not
        // that of the directory it points to.
        ASSERT_EQ(lstat(members.names[i].c_str(), &status), 0);
        EXPECT_EQ(members.statuses[i].st_ino, status.st_ino) << members.names[i];
        EXPECT_EQ(members.statuses[i].st_mode, status.st_mode) << members.names[i];
        EXPECT_EQ(members.statuses[i].st_size, status.st_size) << members.names[i];
    }
    // The pipe is left out, to be reported at the directory's turn.
    ASSERT_EQ(members.unusable.size(), 1u);
    EXPECT_EQ(members.unusable[0].name, dir / "pipe");
    EXPECT_TRUE(members.unusable[0].looked_at);
    // The caller's descriptor stays open, and lists again from its start.
    struct stat still {};
    EXPECT_EQ(fstat(fd, &still), 0);
    // Reading a directory moves its position, so a second listing that carried on from the end of
    // the first would come back empty. The added slash must not change the names either.
    const kiv::SystemResult<std::optional<kiv::GatheredNames>> again =
        kiv::list_directory(fd, dir.path() + "/", nullptr, false, false);
    ASSERT_TRUE(again.value.has_value());
    EXPECT_EQ(again.value->names, members.names);
    close(fd);
}

TEST_F(Gather, StatusesFollowTheirNamesThroughTheSort) {
    // Many names written in an order that the sort changes, each file as
    // long as its number: every status must still be that of its name.
    for (int i = 0; i < 300; ++i) {
        // 7919 and 300 have no common factor, so each number from 0 to 299 comes up exactly once,
        // out of order: 0, 119, 238, 57 and so on.
        const int n = (i * 7919) % 300;
        std::string leaf(1, 'f');
        leaf += std::to_string(n);
        write_file(dir / leaf, std::string(static_cast<std::size_t>(n), 'x'));
    }
    const kiv::SystemResult<std::optional<kiv::GatheredNames>> listed =
        kiv::find_files(dir.path().c_str(), nullptr, false);
    ASSERT_TRUE(listed.value.has_value());
    const kiv::GatheredNames& members = *listed.value;
    ASSERT_EQ(members.names.size(), 300u);
    ASSERT_EQ(members.statuses.size(), 300u);
    EXPECT_TRUE(std::is_sorted(members.names.begin(), members.names.end()));
    for (std::size_t i = 0; i < members.names.size(); ++i) {
        // Skips the slash and the 'f', so ".../f57" gives "57", and that file must be 57 bytes
        // long. The index cannot serve instead, because the sort is by text and puts "f10" before
        // "f2".
        const std::string leaf = members.names[i].substr(members.names[i].rfind('/') + 2);
        EXPECT_EQ(members.statuses[i].st_size, std::stoi(leaf)) << members.names[i];
    }
}

TEST_F(Gather, AnEmptyDirectoryNameListsTheCurrentDirectoryWithoutPrefix) {
    write_file(dir / "here", "");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // An empty name is no directory to open; "." is, and gets the prefix "./".
    EXPECT_FALSE(kiv::find_files("", nullptr, false).value.has_value());
    const kiv::SystemResult<std::optional<kiv::GatheredNames>> here =
        kiv::find_files(".", nullptr, false);
    ASSERT_TRUE(here.value.has_value());
    EXPECT_EQ(here.value->names, (std::vector<std::string>{"./here"}));
    // The working directory belongs to the whole process, so it is put back before other tests
    // run.
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(Gather, LeavesOutTheArchiveAndTheTemporaryArchiveByIdentity) {
    mkdir((dir / "work").c_str(), 0755);
    write_file(dir / "work/arc.lzh", "archive");
    write_file(dir / "work/qzA1B2C3", "temporary");
    write_file(dir / "work/keep", "");
    // The archive is named through another path to the same file.
    ASSERT_EQ(0, symlink("work", (dir / "alias").c_str()));
    static std::string archive;
    archive = dir / "alias/./arc.lzh";
    struct stat temporary {};
    ASSERT_EQ(0, stat((dir / "work/qzA1B2C3").c_str(), &temporary));
    kiv::LeftOut left_out(archive.c_str());
    // The temporary archive is described by device and inode together, since an inode number is
    // unique only within one file system. The archive itself is given by path.
    left_out.temporary = true;
    left_out.temporary_device = temporary.st_dev;
    left_out.temporary_inode = temporary.st_ino;
    EXPECT_EQ(list(dir / "work", left_out), (std::vector<std::string>{dir / "work/keep"}));

    // A hard link is the same file under another name.
    ASSERT_EQ(0, link((dir / "work/arc.lzh").c_str(), (dir / "work/hard").c_str()));
    EXPECT_EQ(list(dir / "work", left_out), (std::vector<std::string>{dir / "work/keep"}));

    // Names that do not exist skip nothing.
    archive = dir / "nothing.lzh";
    // The path converts to a new LeftOut that carries no temporary identity, so "qzA1B2C3" is
    // listed again along with both names of the archive.
    EXPECT_EQ(list(dir / "work", archive.c_str()),
              (std::vector<std::string>{dir / "work/arc.lzh", dir / "work/hard", dir / "work/keep",
                                        dir / "work/qzA1B2C3"}));
}

TEST_F(Gather, CleaningDropsDuplicatesAndWhatADirectoryCovers) {
    mkdir((dir / "dir").c_str(), 0755);
    write_file(dir / "dir/x", "");
    write_file(dir / "a.c", "");
    write_file(dir / "dirx", "");
    ASSERT_EQ(0, symlink("dir", (dir / "link").c_str()));
    const std::string d = dir.path() + "/";
    // The names must exist on disk, because cleaning looks each one up to tell a directory from a
    // file or a link. "dirx" shares its first letters with "dir" but does not lie below it, so it
    // stays.
    const struct {
        std::vector<std::string> in, out;
    } cases[] = {
        {{d + "dir", d + "dir/x", d + "dir/x"}, {d + "dir"}},
        {{d + "a.c", d + "a.c"}, {d + "a.c"}},
        {{d + "dir", d + "dirx"}, {d + "dir", d + "dirx"}},
        {{d + "dir/", d + "dir/x"}, {d + "dir/"}},
        // Equal directory names both stay; only later names are examined.
        {{d + "dir", d + "dir"}, {d + "dir", d + "dir"}},
        {{d + "dir/x", d + "dir"}, {d + "dir/x", d + "dir"}},
        // A link to a directory is a file: nothing below it is dropped.
        {{d + "link", d + "link/x"}, {d + "link", d + "link/x"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(cleaned(c.in, &err), c.out);
        // Dropping a repeated or covered name is silent; messages are only for names that cannot
        // be archived.
        EXPECT_EQ(err, "");
    }
}

TEST_F(Gather, CleaningReportsWhatCannotBeArchived) {
    write_file(dir / "a", "");
    mkfifo((dir / "pipe").c_str(), 0644);
    ASSERT_EQ(0, symlink("missing", (dir / "dangling").c_str()));
    std::string err;
    std::vector<kiv::UnusableName> unusable;
    // The dangling link is kept because the link itself can be archived, whether or not its target
    // exists. The absent name and the pipe fail for different reasons, which looked_at tells
    // apart: false when no status could be had, true when the kind of file was the obstacle.
    const auto kept =
        cleaned({dir / "a", dir / "absent", dir / "dangling", dir / "pipe"}, &err, &unusable);
    EXPECT_EQ(kept, (std::vector<std::string>{dir / "a", dir / "dangling"}));
    EXPECT_EQ(err, "Kiv: Cannot access \"" + dir / "absent" + "\", ignored.\n" +
                       "Kiv: Cannot archive \"" + dir / "pipe" + "\", ignored.\n");
    // What was left out, in list order, with the message each one got.
    ASSERT_EQ(unusable.size(), 2u);
    EXPECT_EQ(unusable[0].name, dir / "absent");
    EXPECT_FALSE(unusable[0].looked_at);
    EXPECT_EQ(unusable[1].name, dir / "pipe");
    EXPECT_TRUE(unusable[1].looked_at);
    // Reported again, the same lines.
    testing::internal::CaptureStderr();
    // The stored records alone must be enough to rebuild both messages, so that a report can be
    // put off until later and still read the same.
    for (const kiv::UnusableName& name : unusable) kiv::report_unusable(name);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
}

// The pairwise scan that gathering once made, kept as the reference the
// linear one must agree with name for name.
void reference_drop(const std::vector<std::string>& names, std::vector<kiv::NameKind>& kinds) {
    using kiv::NameKind;
    // Only names after position i are ever removed, and a name already removed takes out nothing
    // itself. The outcome therefore depends on the order of the list.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A file removes only later files of the same name; an equal name marked as a directory
        // stays.
        if (kinds[i] == NameKind::file) {
            for (std::size_t j = i + 1; j < names.size(); ++j)
                if (kinds[j] == NameKind::file && names[i] == names[j])
                    kinds[j] = NameKind::removed;
        } else if (kinds[i] == NameKind::directory) {
            // A directory removes later names of either kind that lie below it. "a" takes out
            // "a/b" but not another "a", since include_path_p gives 0 for equal names.
            for (std::size_t j = i + 1; j < names.size(); ++j)
                if (kinds[j] != NameKind::removed &&
                    kiv::include_path_p(names[i].c_str(), names[j].c_str()))
                    kinds[j] = NameKind::removed;
        }
    }
}

TEST(DropRepeatedNames, AgreesWithThePairwiseScanOnRandomLists) {
    // A small alphabet makes prefixes, equal names, doubled and trailing
    // slashes and the empty name common; the lists are sorted or shuffled.
    std::mt19937 random(20261221);
    // The slash is listed twice so that it comes up in two draws out of five.
    const char alphabet[] = {'a', 'b', '/', '/', '.'};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t count = random() % 40;
        std::vector<std::string> strings(count);
        std::vector<kiv::NameKind> kinds(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Lengths run from 0 to 6, and the count above may be 0 too, so both empty names and
            // empty lists occur.
            const std::size_t length = random() % 7;
            for (std::size_t k = 0; k < length; ++k) strings[i] += alphabet[random() % 5];
            // The kind is drawn without regard to the spelling, so a name ending in a slash can be
            // a file and equal names can differ in kind.
            kinds[i] = static_cast<kiv::NameKind>(random() % 3);
        }
        if (round % 2 == 0) std::sort(strings.begin(), strings.end());

        // Both functions change the kinds in place, so the reference needs a copy taken before
        // either has run.
        std::vector<kiv::NameKind> expected = kinds;
        reference_drop(strings, expected);
        kiv::drop_repeated_names(strings, kinds);
        ASSERT_EQ(kinds, expected) << "round " << round;
    }
}

TEST(DropRepeatedNames, AMillionNames) {
    // d0000/ to d0999/ with 1000 files each, sorted as operands are; every
    // tenth directory is also named as a directory (so its files go), and
    // every file is named twice in a row (so the second goes).
    std::vector<std::string> strings;
    std::vector<kiv::NameKind> kinds;
    // Enough for the 1,000,100 names added below: 1000 directories with 500 files named twice,
    // plus 100 directory names.
    strings.reserve(1'001'000);
    char name[32];
    for (int d = 0; d < 1000; ++d) {
        std::snprintf(name, sizeof name, "d%04d", d);
        // The directory's name must come before its files, because only later names are dropped on
        // its account.
        if (d % 10 == 0) {
            strings.emplace_back(name);
            kinds.push_back(kiv::NameKind::directory);
        }
        for (int f = 0; f < 500; ++f) {
            // The zero-padded numbers make the order of the loops the sorted order as well.
            std::snprintf(name, sizeof name, "d%04d/f%03d", d, f);
            for (int twice = 0; twice < 2; ++twice) {
                strings.emplace_back(name);
                kinds.push_back(kiv::NameKind::file);
            }
        }
    }
    const std::vector<std::string>& names = strings;
    kiv::drop_repeated_names(names, kinds);

    std::size_t kept = 0;
    std::string previous;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Dropping marks the kind and leaves the name in the list, so names and kinds keep
        // matching by index.
        if (kinds[i] == kiv::NameKind::removed) continue;
        ++kept;
        const bool is_directory = names[i].find('/') == std::string::npos;
        // atoi stops at the slash: "d0120/f003" gives 120, a multiple of ten, so that file should
        // have gone with the directory "d0120".
        ASSERT_TRUE(is_directory || std::atoi(names[i].c_str() + 1) % 10 != 0) << names[i];
        // Comparing with the last kept name is enough, since the two copies of a file stand next
        // to each other.
        ASSERT_NE(previous, names[i]); // kept names come once, in list order
        previous = names[i];
    }
    // 100 directory names, and 500 files in each of the 900 directories not named themselves:
    // 450,100 in all.
    EXPECT_EQ(kept, 100u + 900u * 500u);
}

TEST(IncludePath, Table) {
    // The match must end at a slash, so "a/b" does not hold "a/bc/d" although the text begins
    // alike. A directory does not hold its own name, yet "src/" holds "src". The empty directory
    // holds only what starts with a slash.
    const struct {
        const char* directory;
        const char* name;
        int expected;
    } cases[] = {
        {"src", "src/a.c", 1}, {"src/", "src/a.c", 1}, {"src", "srcx", 0}, {"src", "src", 0},
        {"src/", "srcs", 0},   {"src/", "src", 1},     {"src", "sr", 0},   {"a/b", "a/b/c/d", 1},
        {"a/b", "a/bc/d", 0},  {"", "x", 0},           {"", "/x", 1},      {"src", "other", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiv::include_path_p(c.directory, c.name), c.expected)
            << '"' << c.directory << "\" holds \"" << c.name << '"';
    }
}

TEST(StoredName, LeavesOutLeadingSlashesAndEverythingUpToTheLastDotDot) {
    // Slashes are removed only at the start of what is stored; a doubled one further in stays, as
    // in "a//b". A leading "./" also stays unless a ".." component follows it.
    const struct {
        const char* path;
        const char* stored;
    } cases[] = {
        {"project/a", "project/a"},
        {"../project/a", "project/a"},
        {"../../a", "a"},
        {"/etc/hosts", "etc/hosts"},
        {"//etc", "etc"},
        {"a/../b", "b"},
        {"a/../../b/c", "b/c"},
        {"../a//b", "a//b"},
        {"./../x", "x"},
        {"..", ""},
        {"../..", ""},
        {"/", ""},
        {"a/..", ""},
        {"..a/b", "..a/b"}, // not a ".." component
        {"a../b", "a../b"},
        {"./a", "./a"},
        {"a/.../b", "a/.../b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string path = c.path;
        // The function returns an offset into the path. For "a/../../b/c" it is 8, just past the
        // slash after the last "..". An offset equal to the length is valid for substr and gives
        // the empty name.
        EXPECT_EQ(path.substr(kiv::stored_name_start(path)), c.stored) << c.path;
    }
}

TEST(StoredName, SortsByTheNameStored) {
    // The keys compared are "z", "a", "m" and "b", while the names keep their full spelling.
    // Sorting by the whole path would put "../../b" first and "a" last.
    std::vector<std::string> names = {"../z", "a", "/m", "../../b"};
    kiv::sort_by_stored_name(names, false);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "../../b", "/m", "../z"}));
}

} // namespace

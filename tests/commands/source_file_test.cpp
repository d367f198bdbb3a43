// Files to add are looked at and opened by descriptor: a link or another
// file put in the way between the look and the open is never read.
#include "commands/source_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using kiv_test::TempDir;
using kiv_test::write_file;

std::string read_all(int fd) {
    std::string bytes;
    char buffer[256];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

TEST(SourceFile, OpensTheFileLookedAt) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    write_file(dir / "d/f", "mine");
    write_file(dir / "d/g", "sibling");
    kiv::SourceWalker walker;
    for (const char* leaf : {"f", "g"}) {
        const std::string name = dir / "d/" + leaf;
        std::optional<kiv::SourceFile> file = walker.look(name, dir.path().size()).value;
        ASSERT_TRUE(file) << name;
        EXPECT_TRUE(S_ISREG(file->status.st_mode));
        kiv::OpenedSource opened = kiv::open_source(*file);
        ASSERT_EQ(opened.result, kiv::SourceOpen::opened);
        EXPECT_EQ(read_all(opened.fd.get()), leaf == std::string("f") ? "mine" : "sibling");
    }
}

// Between the look and the open, the name changes: to a link (to someone
// else's file), to another file, to a directory. None is read.
TEST(SourceFile, WhatReplacedTheFileLookedAtIsNotOpened) {
    enum class Replacement { link, other_file, directory };
    for (const Replacement replacement :
         {Replacement::link, Replacement::other_file, Replacement::directory}) {
        SCOPED_TRACE(static_cast<int>(replacement));
        TempDir dir;
        write_file(dir / "secret", "someone else's");
        write_file(dir / "f", "mine");
        kiv::SourceWalker walker;
        std::optional<kiv::SourceFile> file = walker.look(dir / "f", dir.path().size() + 2).value;
        ASSERT_TRUE(file);
        ASSERT_EQ(unlink((dir / "f").c_str()), 0);
        switch (replacement) {
        case Replacement::link:
            ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "f").c_str()), 0);
            break;
        case Replacement::other_file:
            ASSERT_EQ(link((dir / "secret").c_str(), (dir / "f").c_str()), 0);
            break;
        case Replacement::directory:
            ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
            break;
        }
        const kiv::OpenedSource opened = kiv::open_source(*file);
        EXPECT_EQ(opened.result, kiv::SourceOpen::changed);
    }
}

// A directory found below an operand that is (or became) a link is not
// walked through; the directories the user typed may be links.
TEST(SourceFile, LinksInTheWayOnlyWhereTheUserTypedThem) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    write_file(dir / "outside/f", "someone else's");
    ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/sub").c_str()), 0);
    kiv::SourceWalker walker;
    const std::string name = dir / "tree/sub/f";
    const auto refused = walker.look(name, (dir / "tree").size());
    EXPECT_FALSE(refused.value);
    EXPECT_EQ(refused.error, ELOOP);
    // Typed by the user as "tree/sub/f": followed.
    std::optional<kiv::SourceFile> typed = walker.look(name, name.size()).value;
    ASSERT_TRUE(typed);
    EXPECT_TRUE(S_ISREG(typed->status.st_mode));
    // The link itself is looked at, not followed.
    std::optional<kiv::SourceFile> link =
        walker.look(dir / "tree/sub", (dir / "tree").size()).value;
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->status.st_mode));
    EXPECT_EQ(kiv::read_source_link(*link, 1024).value, dir / "outside");
    // Typed with a final '/', it names the directory it leads to, as lstat has it.
    const std::string slashed = dir / "tree/sub/";
    std::optional<kiv::SourceFile> directory = walker.look(slashed, slashed.size()).value;
    ASSERT_TRUE(directory);
    EXPECT_TRUE(S_ISDIR(directory->status.st_mode));
}

// A name that was a link when looked at and is a file when its target is
// read fails there, as a per-file condition.
TEST(SourceFile, ALinkThatBecameAFileHasNoTarget) {
    TempDir dir;
    ASSERT_EQ(symlink("somewhere", (dir / "l").c_str()), 0);
    kiv::SourceWalker walker;
    std::optional<kiv::SourceFile> file = walker.look(dir / "l", dir.path().size() + 2).value;
    ASSERT_TRUE(file);
    ASSERT_EQ(unlink((dir / "l").c_str()), 0);
    write_file(dir / "l", "now a file");
    const auto no_link = kiv::read_source_link(*file, 1024);
    EXPECT_FALSE(no_link.value);
    EXPECT_EQ(no_link.error, EINVAL);
}

} // namespace

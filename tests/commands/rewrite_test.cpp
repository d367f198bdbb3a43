// The rewriting protocol: names, the temporary archive, the backup, putting
// the new archive in place, the permissions, and what an interrupt at each
// stage leaves behind.
#include "commands/rewrite.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/cleanup.h"
#include "format/archive_open.h"
#include "harness.h"
#include "run_to_end.h"

namespace kiv {

// Readable parameter values in test listings.
void PrintTo(TemporaryKind kind, std::ostream* os) {
    *os << (kind == TemporaryKind::named ? "named" : "nameless");
}

} // namespace kiv

namespace {

using kiv_test::file_exists;
using kiv_test::names_in;
using kiv_test::read_file;
using kiv_test::write_file;

// Tells by the prefix alone: rfind with position 0 can match only at the start of a name, so
// "qzab12" counts and "arc.qz" does not. A nameless temporary archive never shows up here, because
// it has no directory entry.
bool has_temporary_file(const std::string& dir) {
    for (const std::string& name : names_in(dir))
        if (name.rfind("qz", 0) == 0) return true;
    return false;
}

// Gives each test its own directory and an archive path in it. Tests usually go through
// make_old_archive, write_temporary, make_backup and then commit or commit_by_copy, and look at
// the directory and at kiv::cleanup_registry between the steps. The registry is global to the
// process, so it is reset both before and after a test.
class RewriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kiv::reset_cleanup_registry();
        archive = dir / "arc.lzh";
        // The names point into archive_buffer and not into the string, so a test that changes
        // `archive` has to copy it into the buffer again before it rewrites.
        std::strcpy(archive_buffer, archive.c_str());
        names.archive_name = archive_buffer;
        // Both names are the same pointer: the new archive replaces the old one under the same
        // path.
        names.new_archive_name = names.archive_name;
    }
    void TearDown() override {
        // The rewrite is destroyed first, so that whatever its destructor does still meets the
        // registry entries that belong to it and the directory it worked in.
        rewrite.reset();
        // Signal dispositions belong to the process and would otherwise carry over into the next
        // test.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        kiv::reset_cleanup_registry();
    }

    // The old archive's bytes on disk, recorded as open_old_archive would.
    void make_old_archive(const std::string& bytes, mode_t mode) {
        write_file(archive, bytes);
        // chmod is not subject to the creation mask, so the file gets exactly `mode` whatever the
        // umask of the test run.
        chmod(archive.c_str(), mode);
        struct stat status {};
        stat(archive.c_str(), &status);
        // Mode and group are recorded here because the rewrite takes them from `names`; the tests
        // later expect the new archive to carry the old one's permissions.
        names.archive_file_mode = status.st_mode;
        names.archive_file_gid = status.st_gid;
    }

    // Writes `bytes` as a finished temporary archive; returns its size.
    long write_temporary(const std::string& bytes,
                         kiv::TemporaryKind kind = kiv::TemporaryKind::nameless_where_possible) {
        // emplace first destroys a rewrite left from an earlier round, then starts a new one. The
        // null directory puts the temporary archive beside the archive itself.
        rewrite.emplace(names, nullptr, kind);
        std::fwrite(bytes.data(), 1, bytes.size(), rewrite->stream());
        // The size includes the end mark that finish() appends: "" gives 1 and "new" gives 4.
        // Callers pass this number on to commit or commit_by_copy.
        return rewrite->finish();
    }

    // Whether a temporary archive of `kind` made here must have no name: the
    // file system makes nameless files that /proc can link.
    bool nameless_here(kiv::TemporaryKind kind) const {
        // Both conditions are needed: the kind only permits a nameless file, and a file system
        // without them gets a named one instead.
        return kind == kiv::TemporaryKind::nameless_where_possible &&
               kiv_test::makes_nameless_files(dir.path());
    }

    // Declared first and therefore destroyed last, after the rewrite that works inside the
    // directory.
    kiv_test::TempDir dir;
    std::string archive;
    char archive_buffer[1024] = {};
    kiv::ArchiveNames names;
    std::optional<kiv::ArchiveRewrite> rewrite;
};

// Only a dot in the last path component starts an extension, and the last such dot counts: "a.b.c"
// becomes "a.b.bak", while the dot in "dir.d/arc" is left alone and ".bak" is appended. A leading
// dot counts too, so "dir/.hidden" loses its whole last component to ".bak".
TEST(ModifyFilenameExtention, LastComponentOnly) {
    const struct {
        const char* name;
        const char* bak;
    } cases[] = {
        {"arc.lzh", "arc.bak"}, {"arc", "arc.bak"},          {"dir.d/arc", "dir.d/arc.bak"},
        {"a.b.c", "a.b.bak"},   {"dir/.hidden", "dir/.bak"}, {"arc.", "arc.bak"},
        {"arc.bak", "arc.bak"}, {"./arc", "./arc.bak"},      {"", ".bak"},
    };
    for (const auto& c : cases) {
        // The name is changed in place and can grow by up to four characters, as "arc" to
        // "arc.bak" does, so the buffer has to be larger than the name.
        char buffer[64];
        std::strcpy(buffer, c.name);
        kiv::modify_filename_extention(buffer, ".bak");
        EXPECT_STREQ(buffer, c.bak) << c.name;
    }
}

// Both builders replace an existing extension and do not append to it, whatever its case:
// "INSTALL.COM" gives "INSTALL.lzh". The directory part is kept.
TEST(ArchiveNames, BackupAndStandardNames) {
    char buffer[1024];
    kiv::build_backup_name(buffer, "dir/setup.exe");
    EXPECT_STREQ(buffer, "dir/setup.bak");
    kiv::build_standard_archive_name(buffer, "dir/setup.exe");
    EXPECT_STREQ(buffer, "dir/setup.lzh");
    kiv::build_standard_archive_name(buffer, "INSTALL.COM");
    EXPECT_STREQ(buffer, "INSTALL.lzh");
    kiv::build_backup_name(buffer, "arc.lzh");
    EXPECT_STREQ(buffer, "arc.bak");
}

TEST(ArchiveNames, NameTooLongForBufferIsFatal) {
    const std::string longest(1019, 'a'); // + ".bak" is 1023 characters
    char buffer[1024];
    kiv::build_backup_name(buffer, longest.c_str());
    EXPECT_EQ(std::string(buffer), longest + ".bak");
    // One character more needs 1020 + 4 + 1 = 1025 bytes with the terminating zero, one beyond the
    // buffer. The call runs in a child process, so its exit does not end the test program.
    const std::string too_long(1020, 'a');
    EXPECT_EXIT(kiv_test::exit_as_kiv([&] { kiv::build_backup_name(buffer, too_long.c_str()); }),
                ::testing::ExitedWithCode(1), "File name too long");
}

TEST_F(RewriteTest, NamedTemporaryFileBesideArchive) {
    rewrite.emplace(names, nullptr, kiv::TemporaryKind::named);
    ASSERT_NE(rewrite->stream(), nullptr);
    const std::string name = rewrite->temporary_name();
    // The prefix is the directory plus the three characters "/qz". The full length of directory
    // plus 9 leaves six more characters after it.
    EXPECT_EQ(name.substr(0, dir.path().size() + 3), dir.path() + "/qz");
    EXPECT_EQ(name.size(), dir.path().size() + 9);
    // The registry holds what the handler needs.
    EXPECT_EQ(kiv::cleanup_registry.remove_temporary_at_error, 1);
    // The handler can only remove a file whose name it finds in the registry, so that name has to
    // be the one on disk.
    EXPECT_EQ(std::string(kiv::cleanup_registry.temporary_name), name);
    struct stat status {};
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Equal inode numbers show that the name on disk leads to the very file the rewrite has open.
    EXPECT_EQ(status.st_ino, rewrite->inode());
    rewrite->abandon();
    EXPECT_FALSE(file_exists(name));
    EXPECT_EQ(rewrite->stream(), nullptr);
    // Once the file is gone the registry must forget it; otherwise a later interrupt would act on
    // a name that no longer belongs to this rewrite.
    EXPECT_EQ(kiv::cleanup_registry.remove_temporary_at_error, 0);
    EXPECT_STREQ(kiv::cleanup_registry.temporary_name, "");
}

TEST_F(RewriteTest, NamedTemporaryFileInExtractDirectory) {
    kiv_test::TempDir other;
    std::string directory = other.path();
    // With a mask of 0 the system takes no permission bits away, so the 0600 expected below has to
    // come from the code that creates the file.
    const mode_t old_mask = umask(0);
    rewrite.emplace(names, directory.c_str(), kiv::TemporaryKind::named);
    umask(old_mask);
    const std::string name = rewrite->temporary_name();
    EXPECT_EQ(name.substr(0, directory.size() + 3), directory + "/qz");
    struct stat status {};
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u); // whatever the creation mask
    rewrite->abandon();
}

// Where the file system has nameless files, the temporary archive has no
// name in any directory until the moment it replaces the archive.
TEST_F(RewriteTest, NamelessTemporaryFileUntilItIsInPlace) {
    // The first round puts the temporary archive beside the archive, the second in `other`. Both
    // directories are checked in each round, so a name in the wrong one is noticed too.
    kiv_test::TempDir other;
    for (const char* extract_directory :
         {static_cast<const char*>(nullptr), other.path().c_str()}) {
        SCOPED_TRACE(extract_directory == nullptr ? "beside" : "w=");
        const mode_t old_mask = umask(0);
        rewrite.emplace(names, extract_directory);
        std::FILE* const stream = rewrite->stream();
        umask(old_mask);
        if (!nameless_here(kiv::TemporaryKind::nameless_where_possible)) {
            // GTEST_SKIP returns from the test at once, so the temporary archive, which has a name
            // in this case, is given up before it.
            rewrite->abandon();
            GTEST_SKIP() << "no nameless files here";
        }
        EXPECT_EQ(rewrite->temporary_name(), "");
        EXPECT_STREQ(kiv::cleanup_registry.temporary_name, "");
        // The flag is set although the name is empty. This pair of values is how the registry
        // shows a nameless temporary archive that is still in work.
        EXPECT_EQ(kiv::cleanup_registry.remove_temporary_at_error, 1);
        EXPECT_TRUE(names_in(dir.path()).empty());
        EXPECT_TRUE(names_in(other.path()).empty());
        struct stat status {
        }, where{};
        ASSERT_EQ(fstat(fileno(stream), &status), 0);
        ASSERT_EQ(
            stat(extract_directory == nullptr ? dir.path().c_str() : extract_directory, &where), 0);
        // A link count of 0 means that no directory entry leads to the file, so the system frees
        // it when its last descriptor is closed.
        EXPECT_EQ(status.st_nlink, 0u);
        // A hard link cannot cross file systems, so the file must be created on the one that holds
        // the directory asked for.
        EXPECT_EQ(status.st_dev, where.st_dev);
        EXPECT_EQ(status.st_mode & 07777, 0600u); // whatever the creation mask
        std::fputs("new", stream);
        // finish() comes before commit() because commit() needs the size with the end mark, here 3
        // + 1 = 4 bytes.
        const long size = rewrite->finish();
        rewrite->commit(size);
        EXPECT_EQ(read_file(archive), std::string("new") + '\0');
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"arc.lzh"});
        EXPECT_TRUE(names_in(other.path()).empty());
        EXPECT_EQ(rewrite->stream(), nullptr);
        EXPECT_EQ(kiv::cleanup_registry.remove_temporary_at_error, 0);
        // The next round expects an empty directory again, so the rewrite and the archive it put
        // in place are both removed.
        rewrite.reset();
        unlink(archive.c_str());
    }
}

TEST_F(RewriteTest, EndMarkIsOneZeroByteAndTheStreamStaysOpen) {
    const long size = write_temporary("");
    EXPECT_EQ(size, 1);
    ASSERT_NE(rewrite->stream(), nullptr);
    // Asking for two bytes and getting one shows that the file ends after the end mark, and the
    // 'x' filling shows that the zero was really read. pread goes past the stream's buffer, so
    // finish() must have flushed it.
    char bytes[2] = {'x', 'x'};
    EXPECT_EQ(pread(fileno(rewrite->stream()), bytes, sizeof bytes, 0), 1);
    EXPECT_EQ(bytes[0], '\0');
    rewrite->abandon();
    EXPECT_EQ(rewrite->stream(), nullptr);
    EXPECT_FALSE(has_temporary_file(dir.path()));
}

// The order is finish, backup, commit. The mode 0640 differs from both the 0600 of the temporary
// archive and the 0644 of a new one, so finding it at the end proves that it was taken from the
// old archive.
TEST_F(RewriteTest, ReplacesArchiveAndKeepsBackup) {
    make_old_archive("old", 0640);
    const long size = write_temporary("new");
    rewrite->make_backup();
    // From the backup until the commit, an interrupt has to restore the old archive, and the
    // handler finds the backup's name here. The commit clears the flag, or a later interrupt would
    // undo a finished replacement.
    EXPECT_EQ(kiv::cleanup_registry.recover_archive_when_interrupt, 1);
    EXPECT_STREQ(kiv::cleanup_registry.backup_archive_name, (dir / "arc.bak").c_str());
    rewrite->commit(size);
    EXPECT_EQ(read_file(archive), std::string("new") + '\0');
    EXPECT_EQ(read_file(dir / "arc.bak"), "old");
    EXPECT_EQ(kiv::cleanup_registry.recover_archive_when_interrupt, 0);
    EXPECT_EQ(kiv::cleanup_registry.remove_temporary_at_error, 0);
    EXPECT_FALSE(has_temporary_file(dir.path()));
    struct stat status {};
    ASSERT_EQ(stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(RewriteTest, BackupOfBackupNamedArchiveIsReplaced) {
    archive = dir / "arc.bak";
    // Refreshes the buffer that `names` points into; changing `archive` alone would leave the
    // rewrite working on arc.lzh.
    std::strcpy(archive_buffer, archive.c_str());
    make_old_archive("old", 0644);
    const long size = write_temporary("new");
    rewrite->make_backup();
    rewrite->commit(size);
    EXPECT_EQ(read_file(archive), std::string("new") + '\0');
    // The backup name of arc.bak is arc.bak itself, so archive and backup share one path and the
    // new archive is what remains there.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"arc.bak"});
}

TEST_F(RewriteTest, NoexecTouchesNothing) {
    make_old_archive("old", 0644);
    // Working out the backup name creates nothing; the listing at the end of the test confirms
    // that.
    EXPECT_EQ(kiv::backup_name_of(archive.c_str()), dir / "arc.bak");
    kiv::LockedArchive locked = kiv::open_archive_to_rewrite(names, true, true);
    EXPECT_NE(locked.stream, nullptr);
    EXPECT_FALSE(locked.lock.held());
    locked.stream.reset();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"arc.lzh"});
    EXPECT_EQ(read_file(archive), "old");
}

TEST_F(RewriteTest, NewArchiveGetsDefaultModeAndDirectoryGroup) {
    // There is no old archive here, hence no group to take over, and -1 stands for that.
    names.archive_file_gid = -1;
    const long size = write_temporary("x");
    // A fixed mask around the commit keeps the expected 0644 independent of the environment the
    // tests run in.
    const mode_t old_mask = umask(022);
    rewrite->commit(size);
    umask(old_mask);
    struct stat status {};
    ASSERT_EQ(stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // The group is compared with that of the current directory, which is not the directory the
    // archive is in.
    struct stat current {};
    ASSERT_EQ(stat(".", &current), 0);
    // Only a user who may give files that group sees it applied.
    if (geteuid() == 0 || getegid() == current.st_gid) {
        EXPECT_EQ(status.st_gid, current.st_gid);
    }
}

TEST_F(RewriteTest, CopyInsteadOfRenameRemovesTemporary) {
    for (const kiv::TemporaryKind kind :
         {kiv::TemporaryKind::nameless_where_possible, kiv::TemporaryKind::named}) {
        SCOPED_TRACE(kind == kiv::TemporaryKind::named ? "named" : "nameless");
        // In the second round arc.bak from the first is still there, so make_backup also has to
        // cope with an existing backup.
        make_old_archive("old", 0644);
        const long size = write_temporary("copied", kind);
        rewrite->make_backup();
        rewrite->commit_by_copy(size);
        EXPECT_EQ(read_file(archive), std::string("copied") + '\0');
        EXPECT_EQ(kiv::cleanup_registry.recover_archive_when_interrupt, 0);
        EXPECT_EQ(kiv::cleanup_registry.remove_temporary_at_error, 0);
        EXPECT_EQ(rewrite->stream(), nullptr);
        rewrite.reset();
        EXPECT_FALSE(has_temporary_file(dir.path()));
    }
}

TEST_F(RewriteTest, CopyOldOneCopiesWholeEntry) {
    // A level-1 entry: 20 header bytes counted by header_size, 2 more, 5 of
    // data; then the next entry, which must stay unread.
    const std::string entry = std::string(22, 'h') + "data!";
    write_file(dir / "old", entry + "next");
    std::FILE* old_archive = std::fopen((dir / "old").c_str(), "rb");
    std::FILE* new_archive = std::fopen((dir / "new").c_str(), "wb");
    kiv::EntryHeader header{};
    header.header_level = 1;
    header.header_size = 20;
    header.packed_size = 5;
    kiv::copy_old_one(old_archive, new_archive, &header);
    // 20 + 2 + 5 = 27: the old archive is left exactly at the start of the next entry, where a
    // caller goes on reading.
    EXPECT_EQ(std::ftell(old_archive), 27);
    // Without the two extra bytes of level 1, this entry is 2 + 2 = 4 bytes, which are just the
    // letters "next". The new archive thus ends up with all 31 bytes of the old one.
    header.header_level = 2; // level 2: header_size is the whole header
    header.header_size = 2;
    header.packed_size = 2;
    kiv::copy_old_one(old_archive, new_archive, &header);
    std::fclose(old_archive);
    std::fclose(new_archive);
    EXPECT_EQ(read_file(dir / "new"), entry + "next");
}

// Interrupts, each in a child process killed by SIGINT: the archive is
// always under its name, old or new, and no temporary file is left.
// Each runs with a nameless temporary archive (where the file system has
// them) and with a named one.
class RewriteInterruptTest : public RewriteTest,
                             public ::testing::WithParamInterface<kiv::TemporaryKind> {};

TEST_P(RewriteInterruptTest, WhileWritingEntries) {
    make_old_archive("old", 0644);
    // The statement runs in a child process, so `rewrite` stays empty in the parent, which only
    // inspects the directory afterwards. Expecting death by SIGINT, and not an exit status,
    // requires the handler to clean up and still let the signal end the process.
    EXPECT_EXIT(
        {
            rewrite.emplace(names, nullptr, GetParam());
            std::fputs("half", rewrite->stream());
            std::raise(SIGINT);
        },
        ::testing::KilledBySignal(SIGINT), "Interrupted");
    EXPECT_EQ(read_file(archive), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"arc.lzh"});
}

TEST_P(RewriteInterruptTest, AfterBackupPutsOldArchiveBack) {
    make_old_archive("old", 0644);
    EXPECT_EXIT(
        {
            write_temporary("new", GetParam());
            rewrite->make_backup();
            std::raise(SIGINT);
        },
        ::testing::KilledBySignal(SIGINT), "Interrupted");
    EXPECT_EQ(read_file(archive), "old");
    // The backup is gone as well: after the recovery the directory looks as it did before the
    // command.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"arc.lzh"});
}

TEST_P(RewriteInterruptTest, AfterReplacementChangesNothing) {
    make_old_archive("old", 0640);
    EXPECT_EXIT(
        {
            const long size = write_temporary("new", GetParam());
            rewrite->make_backup();
            rewrite->commit(size);
            std::raise(SIGINT);
        },
        ::testing::KilledBySignal(SIGINT), "Interrupted");
    // The commit has cleared both registry flags, so the same signal finds neither a temporary
    // archive to remove nor an old archive to put back.
    EXPECT_EQ(read_file(archive), std::string("new") + '\0');
    EXPECT_EQ(read_file(dir / "arc.bak"), "old");
    EXPECT_FALSE(has_temporary_file(dir.path()));
    struct stat status {};
    ASSERT_EQ(stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// Death without any clean-up (SIGKILL, a crash) between the steps of the
// replacement: the archive's name always holds a whole archive.
class RewriteDeathTest : public RewriteTest,
                         public ::testing::WithParamInterface<kiv::TemporaryKind> {};

// SIGKILL cannot be caught, so the directory shows exactly what the steps so far have done. The
// old bytes must then be under both names, since a backup that moved the archive away would leave
// its own name empty.
TEST_P(RewriteDeathTest, KilledAfterTheBackupLeavesTheOldArchiveUnderItsName) {
    make_old_archive("old", 0644);
    EXPECT_EXIT(
        {
            write_temporary("new", GetParam());
            rewrite->make_backup();
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(read_file(archive), "old");
    EXPECT_EQ(read_file(dir / "arc.bak"), "old");
    // A named temporary archive survives the kill under its qz name, so the exact listing holds
    // only for the nameless kind.
    if (nameless_here(GetParam())) {
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"arc.bak", "arc.lzh"}));
    }
}

TEST_P(RewriteDeathTest, DeathDuringTheCopyIntoPlaceLeavesTheOldArchiveWhole) {
    make_old_archive("old", 0644);
    // With its end mark the temporary archive has 300001 bytes. It is finished before the limit of
    // 100000 is set, because the limit applies to any file the child writes, so only the copy can
    // run into it. Should the copy succeed, _Exit(0) ends the child without a signal and the test
    // fails.
    const std::string big(300000, 'n');
    EXPECT_EXIT(
        {
            const long size = write_temporary(big, GetParam());
            rewrite->make_backup();
            // The copy across file systems dies a third of the way, without
            // any handler: as if killed there.
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = 100000;
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_DFL);
            rewrite->commit_by_copy(size);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(read_file(archive), "old");
}

// SIGKILL while the entries are written: a nameless temporary archive goes
// with the process, a named one stays (nothing can remove it then).
TEST_P(RewriteDeathTest, KilledWhileWritingLeavesTheArchiveAndNoMoreWhereFilesAreNameless) {
    make_old_archive("old", 0644);
    // The flush matters: bytes still in the stream's buffer would vanish with the process, and the
    // temporary archive would be empty when it is killed.
    EXPECT_EXIT(
        {
            rewrite.emplace(names, nullptr, GetParam());
            std::fputs("half", rewrite->stream());
            std::fflush(rewrite->stream());
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(read_file(archive), "old");
    if (nameless_here(GetParam())) {
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"arc.lzh"});
    }
}

std::string kind_name(const ::testing::TestParamInfo<kiv::TemporaryKind>& info) {
    // PrintToString goes through the PrintTo above, which gives "named" or "nameless"; test names
    // may hold only letters, digits and underscores.
    return ::testing::PrintToString(info.param);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RewriteInterruptTest,
                         ::testing::Values(kiv::TemporaryKind::nameless_where_possible,
                                           kiv::TemporaryKind::named),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, RewriteDeathTest,
                         ::testing::Values(kiv::TemporaryKind::nameless_where_possible,
                                           kiv::TemporaryKind::named),
                         kind_name);

} // namespace

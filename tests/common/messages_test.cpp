// The message formatter, fatal_error's clean-up, the allocators and the
// interrupt handler.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/cleanup.h"
#include "common/messages.h"
#include "harness.h"
#include "run_to_end.h"

namespace {

using kiv_test::file_exists;
using kiv_test::read_file;
using kiv_test::TempDir;
using kiv_test::write_file;

// gtest allows one stderr capture at a time, so calls must not nest, and a body that let an
// exception out would leave the capture open for the next caller.
template <typename Body> std::string stderr_of(Body body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

// The argument is a repeat count: 0 writes nothing and 3 writes 17 three times, with no separator
// and no line end.
TEST(Messages, OverlongCodeNoteOncePerCode) {
    EXPECT_EQ(stderr_of([] { kiv::overlong_code_note(0); }), "");
    EXPECT_EQ(stderr_of([] { kiv::overlong_code_note(1); }), "17");
    EXPECT_EQ(stderr_of([] { kiv::overlong_code_note(3); }), "171717");
}

TEST(Messages, KindWhatBlankSubject) {
    const struct {
        void (*routine)(const char*, const char*, int);
        const char* expected;
    } cases[] = {
        {kiv::message, "Kiv: Cannot access name\n"},
        {kiv::warning, "Kiv: Warning: Cannot access name\n"},
        {kiv::error, "Kiv: Error: Cannot access name\n"},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(stderr_of([&] { c.routine("Cannot access", "name", errno); }), c.expected);
    }
    errno = 0;
    // message_1 puts no blank after the kind it is given, only between the text and the subject:
    // K:, w and s become K:w s.
    EXPECT_EQ(stderr_of([] { kiv::message_1("K:", "w", "s", errno); }), "Kiv: K:w s\n");
}

TEST(Messages, ASetErrnoAddsTheSystemReason) {
    // Taken from strerror since the wording depends on the platform, and copied because a later
    // strerror call may overwrite its buffer.
    const std::string reason = std::strerror(ENOENT);
    errno = ENOENT;
    EXPECT_EQ(stderr_of([] { kiv::error("Cannot open", "f.c", errno); }),
              "Kiv: Error: Cannot open f.c: " + reason + "\n");
    errno = ENOENT;
    // The colon before the reason belongs to the subject: with an empty subject the reason follows
    // the text after a single blank.
    EXPECT_EQ(stderr_of([] { kiv::message_1("", "x", "", errno); }), "Kiv: x " + reason + "\n");
}

TEST(MessagesDeath, FatalErrorRemovesTheTemporaryArchiveAndExitsWithOne) {
    TempDir dir;
    const std::string temporary = dir / "qzABCDEF";
    write_file(temporary, "partial");
    // The registry is global to the process, so it is cleared before and after: a flag left set
    // would make a later test's fatal error act on these paths.
    kiv::reset_cleanup_registry();
    std::snprintf(kiv::cleanup_registry.temporary_name, sizeof kiv::cleanup_registry.temporary_name,
                  "%s", temporary.c_str());
    kiv::cleanup_registry.remove_temporary_at_error = 1;
    errno = 0;
    // EXPECT_EXIT runs its statement in a child process, so the test itself survives the exit and
    // sees the deletion on disk. The subject ends in a line end and the report adds its own, hence
    // two in the pattern.
    EXPECT_EXIT(kiv_test::exit_as_kiv([] { kiv::fatal_error("file write error\n", errno); }),
                ::testing::ExitedWithCode(1), "^Kiv: Fatal error: file write error\n\n$");
    EXPECT_FALSE(file_exists(temporary));
    kiv::reset_cleanup_registry();
}

TEST(MessagesDeath, FatalErrorPutsTheBackedUpArchiveBack) {
    TempDir dir;
    const std::string archive = dir / "arc.lzh";
    const std::string backup = dir / "arc.bak";
    write_file(backup, "old archive");
    write_file(archive, "half a copy");
    kiv::reset_cleanup_registry();
    std::snprintf(kiv::cleanup_registry.archive_name, sizeof kiv::cleanup_registry.archive_name,
                  "%s", archive.c_str());
    std::snprintf(kiv::cleanup_registry.backup_archive_name,
                  sizeof kiv::cleanup_registry.backup_archive_name, "%s", backup.c_str());
    // Despite its name this flag also governs a fatal error, not just an interrupt.
    kiv::cleanup_registry.recover_archive_when_interrupt = 1;
    errno = 0;
    EXPECT_EXIT(kiv_test::exit_as_kiv([] { kiv::fatal_error("file write error\n", errno); }),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(archive), "old archive");
    EXPECT_FALSE(file_exists(backup));
    kiv::reset_cleanup_registry();
}

TEST(MessagesDeath, FatalErrorLeavesTheTemporaryArchiveWhenNotFlagged) {
    TempDir dir;
    const std::string temporary = dir / "qzABCDEF";
    write_file(temporary, "kept");
    // The reset leaves remove_temporary_at_error clear, and only the name is filled in: a name
    // alone must not get a file deleted.
    kiv::reset_cleanup_registry();
    std::snprintf(kiv::cleanup_registry.temporary_name, sizeof kiv::cleanup_registry.temporary_name,
                  "%s", temporary.c_str());
    errno = 0;
    EXPECT_EXIT(kiv_test::exit_as_kiv([] { kiv::fatal_error("x", errno); }),
                ::testing::ExitedWithCode(1), "^Kiv: Fatal error: x\n$");
    EXPECT_TRUE(file_exists(temporary));
    kiv::reset_cleanup_registry();
}

TEST(Messages, FatalErrorThrowsAndIsReportedOnceAtTheTop) {
    kiv::reset_cleanup_registry();
    errno = ENOENT;
    int thrown_errno = 0;
    try {
        kiv::fatal_error("bad", errno);
    } catch (const kiv::FatalError& fatal) {
        EXPECT_EQ(fatal.subject, "bad");
        EXPECT_EQ(fatal.status, 1);
        thrown_errno = fatal.saved_errno;
    }
    EXPECT_EQ(thrown_errno, ENOENT);
    // The report uses the saved errno, not what the unwinding left in errno.
    int status = -1;
    errno = 0;
    // run_to_end catches the FatalError, prints it and hands back its status; the whole call sits
    // inside the capture so that a second report would show up as extra text.
    const std::string err = stderr_of([&] {
        status = kiv::run_to_end([] {
            errno = 0;
            kiv::fatal_error("bad", errno);
        });
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Kiv: Fatal error: bad\n");
    const std::string with_reason = stderr_of([&] {
        status = kiv::run_to_end([] {
            errno = ENOENT;
            kiv::fatal_error("f.c", errno);
        });
    });
    EXPECT_EQ(with_reason, "Kiv: Fatal error: f.c: " + std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_EQ(kiv::run_to_end([] { kiv::throw_exit(207); }), 207);
    EXPECT_EQ(kiv::run_to_end([] {}), 0);
}

// A container that cannot grow ends the command as a failed xmalloc does,
// and the temporary archive goes.
TEST(MessagesDeath, ContainerAllocationFailureIsReportedAndUndone) {
    TempDir dir;
    const std::string temporary = dir / "qzABCDEF";
    write_file(temporary, "partial");
    kiv::reset_cleanup_registry();
    std::snprintf(kiv::cleanup_registry.temporary_name, sizeof kiv::cleanup_registry.temporary_name,
                  "%s", temporary.c_str());
    kiv::cleanup_registry.remove_temporary_at_error = 1;
    // Nothing here sets errno before the throw, yet ENOMEM's text is expected: the reason has to
    // be supplied where bad_alloc is caught.
    EXPECT_EXIT(kiv_test::exit_as_kiv([] { throw std::bad_alloc(); }), ::testing::ExitedWithCode(1),
                "^Kiv: Fatal error: Not enough memory: " + std::string(std::strerror(ENOMEM)) +
                    "\n$");
    EXPECT_FALSE(file_exists(temporary));
    kiv::reset_cleanup_registry();
}

TEST(Messages, AllocatorsNeverReturnNull) {
    // Plain malloc(0) and realloc(p, 0) may return null, which a caller could not tell from
    // failure; the wrappers must give a block for size 0 too.
    void* block = kiv::xmalloc(0);
    ASSERT_NE(block, nullptr);
    block = kiv::xrealloc(block, 100);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 100);
    block = kiv::xrealloc(block, 0);
    EXPECT_NE(block, nullptr);
    std::free(block);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro and Clang through __has_feature. The second test is
// nested because a compiler without __has_feature could not parse it in the same condition.
#define KIV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_ASAN 1
#endif
#endif

TEST(MessagesDeath, AllocationFailureIsFatal) {
#ifdef KIV_ASAN
    GTEST_SKIP() << "the sanitizer's allocator aborts on an impossible request";
#endif
    // Half of SIZE_MAX is beyond what an allocator can grant, so the failure comes at once without
    // using up the machine's memory.
    EXPECT_EXIT(kiv_test::exit_as_kiv([] { kiv::xmalloc(SIZE_MAX / 2); }),
                ::testing::ExitedWithCode(1), "^Kiv: Fatal error: Not enough memory");
}

// Runs `setup` in a child that installs the handler and raises `signal_number`;
// returns the child's standard error and wait status.
struct InterruptRun {
    std::string err;
    // Raw status for WIFSIGNALED and WTERMSIG. The initial 0 reads as a normal exit, so a wait
    // that failed cannot pass for a death by signal.
    int wait_status = 0;
};

// The setup argument is a plain function pointer, so the lambdas passed in cannot capture; dir is
// handed through to them instead.
InterruptRun interrupt_child(int signal_number, void (*setup)(const TempDir&), const TempDir& dir) {
    const std::string err_path = dir / "stderr.txt";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Keep stderr unbuffered, as in the program: the process dies by the
        // signal without flushing anything.
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // Reset comes before setup, which would otherwise lose what it registers. Both touch only
        // the child's copy of the registry, so the parent needs no reset.
        kiv::reset_cleanup_registry();
        setup(dir);
        std::signal(SIGINT, kiv::interrupt);
        std::signal(SIGHUP, kiv::interrupt);
        std::raise(signal_number);
        _exit(99); // not reached: the handler ends the process by the signal
    }
    InterruptRun run;
    waitpid(pid, &run.wait_status, 0);
    run.err = read_file(err_path);
    return run;
}

// Taking the array by reference keeps its size for sizeof, and a buffer of another length does not
// compile.
void set_name(char (&buffer)[1024], const std::string& path) {
    std::snprintf(buffer, sizeof buffer, "%s", path.c_str());
}

TEST(Interrupt, RemovesTheTemporaryArchiveAndPutsTheBackupBack) {
    for (int signal_number : {SIGINT, SIGHUP}) {
        TempDir dir;
        write_file(dir / "arc.bak", "old archive");
        write_file(dir / "qz123456", "partial");
        const InterruptRun run = interrupt_child(
            signal_number,
            [](const TempDir& d) {
                set_name(kiv::cleanup_registry.archive_name, d / "arc.lzh");
                set_name(kiv::cleanup_registry.temporary_name, d / "qz123456");
                set_name(kiv::cleanup_registry.backup_archive_name, d / "arc.bak");
                kiv::cleanup_registry.remove_temporary_at_error = 1;
                kiv::cleanup_registry.recover_archive_when_interrupt = 1;
            },
            dir);
        ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << run.wait_status;
        EXPECT_EQ(WTERMSIG(run.wait_status), signal_number);
        EXPECT_EQ(run.err, "Kiv: Interrupted\n \n");
        EXPECT_FALSE(file_exists(dir / "qz123456"));
        EXPECT_FALSE(file_exists(dir / "arc.bak"));
        EXPECT_EQ(read_file(dir / "arc.lzh"), "old archive");
    }
}

TEST(Interrupt, RemovesTheFileBeingExtracted) {
    TempDir dir;
    write_file(dir / "out.txt", "half");
    write_file(dir / "arc.bak", "untouched");
    const InterruptRun run = interrupt_child(
        SIGINT,
        [](const TempDir& d) {
            // writting_filename only points at the characters, and the handler runs after this
            // lambda has returned, so the string must be static to be still there.
            static std::string extracting;
            extracting = d / "out.txt";
            kiv::writting_filename = extracting.data();
            kiv::remove_extracting_file_when_interrupt = 1;
            // Only a set flag puts a backup back.
            set_name(kiv::cleanup_registry.backup_archive_name, d / "arc.bak");
        },
        dir);
    ASSERT_TRUE(WIFSIGNALED(run.wait_status));
    EXPECT_EQ(WTERMSIG(run.wait_status), SIGINT);
    EXPECT_EQ(run.err, "Kiv: Interrupted\n \nKiv: Removing " + dir / "out.txt" + "\n");
    EXPECT_FALSE(file_exists(dir / "out.txt"));
    EXPECT_TRUE(file_exists(dir / "arc.bak"));
}

TEST(Interrupt, RemovesEveryFileBeingExtractedAhead) {
    TempDir dir;
    for (const char* name : {"a", "b", "kept"}) write_file(dir / name, "half");
    const InterruptRun run = interrupt_child(
        SIGHUP,
        [](const TempDir& d) {
            // Two slots in use, far apart in the table; a freed slot names a
            // file that stays.
            const int directory = open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
            // In each slot, name is relative to the directory descriptor and shown is the text for
            // the message. The child never changes to that directory, so only the descriptor leads
            // to the file.
            auto& files = kiv::cleanup_registry.ahead_files;
            for (std::size_t slot :
                 {std::size_t{0}, kiv::CLEANUP_AHEAD_FILES - 1, std::size_t{5}}) {
                const std::string name = slot == 0 ? "a" : slot == 5 ? "kept" : "b";
                std::snprintf(files[slot].name, sizeof files[slot].name, "%s", name.c_str());
                std::snprintf(files[slot].shown, sizeof files[slot].shown, "out/%s", name.c_str());
                files[slot].directory = directory;
            }
            // A directory of -1 marks the slot as free even though its name is still filled in.
            files[5].directory = -1;
        },
        dir);
    ASSERT_TRUE(WIFSIGNALED(run.wait_status));
    EXPECT_EQ(WTERMSIG(run.wait_status), SIGHUP);
    // Slot 0 and the last slot are reported in table order, so the scan has to go on past the free
    // slots between them.
    EXPECT_EQ(run.err, "Kiv: Interrupted\n \nKiv: Removing out/a\nKiv: Removing out/b\n");
    EXPECT_FALSE(file_exists(dir / "a"));
    EXPECT_FALSE(file_exists(dir / "b"));
    EXPECT_TRUE(file_exists(dir / "kept"));
}

} // namespace

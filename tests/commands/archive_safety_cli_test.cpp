// The archive under its name is always the old one or the new one, whole,
// whatever ends kiv; what the rewriting commands refuse to replace; what `m`
// removes; what `u` without operands reads; the option w.
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kiv_test::file_exists;
using kiv_test::in_dir;
using kiv_test::read_file;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::temporaries_in;
using kiv_test::text_bytes;
using kiv_test::write_file;

void remove_temporaries(const std::string& dir) {
    for (const std::string& name : temporaries_in(dir)) unlink((dir + "/" + name).c_str());
}

// How the child's standard output is set up and what is done to it.
enum class Output { null, closed_pipe };

struct ChildRun {
    int wait_status = 0;
};

// Runs kiv in `cwd`; sends `signal_number` after `delay_us` (0: none); with
// `file_limit` > 0 the child may write no file larger than that.
ChildRun run_child(const std::string& cwd, const std::vector<std::string>& args, int signal_number,
                   long delay_us, Output output = Output::null, rlim_t file_limit = 0) {
    int pipe_fds[2] = {-1, -1};
    if (output == Output::closed_pipe && pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(output == Output::closed_pipe ? pipe_fds[1] : null_fd, 1);
        dup2(null_fd, 2);
        if (output == Output::closed_pipe) close(pipe_fds[0]);
        std::signal(SIGPIPE, SIG_DFL);
        if (file_limit > 0) {
            const struct rlimit limit = {file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KIV_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KIV_BINARY, argv.data());
        _exit(127);
    }
    if (output == Output::closed_pipe) {
        close(pipe_fds[0]); // nobody reads: the first write raises SIGPIPE
        close(pipe_fds[1]);
    }
    if (delay_us > 0) {
        usleep(static_cast<useconds_t>(delay_us));
        kill(pid, signal_number); // not reaped yet, so the id is still the child's
    }
    ChildRun run;
    while (waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

// A directory on another file system than `dir`, or "" when there is none.
std::string other_file_system(const std::string& dir) {
    struct stat here {
    }, there{};
    if (stat(dir.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0) return "";
    if (here.st_dev == there.st_dev || access("/dev/shm", W_OK) != 0) return "";
    return "/dev/shm";
}

struct KillCase {
    const char* label;
    int signal_number;
    bool across_file_systems; // temporary archive under w= on another file system
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.label << " (signal " << c.signal_number
        << (c.across_file_systems ? ", w= on another file system)" : ")");
}

class ArchiveKill : public ::testing::TestWithParam<KillCase> {};

// Killed at any moment of an add (the backup, the rename, or the copy into
// place from another file system), kiv leaves the old or the new archive
// under its name, whole; after SIGTERM no temporary file is left either.
TEST_P(ArchiveKill, ArchiveIsAlwaysOldOrNewAndWhole) {
    const KillCase& c = GetParam();
    TempDir dir;
    std::string shm_dir;
    std::vector<std::string> options = {"aq"};
    if (c.across_file_systems) {
        const std::string other = other_file_system(dir.path());
        if (other.empty()) GTEST_SKIP() << "no second file system";
        shm_dir = other + "/kiv-kill-" + std::to_string(getpid());
        ASSERT_EQ(mkdir(shm_dir.c_str(), 0700), 0);
        options = {"aqw=" + shm_dir};
    }
    write_file(dir / "old", "old entry");
    ASSERT_EQ(kiv_test::run_kiv({"aq", "arc.lzh", "old"}, in_dir(dir.path())).status, 0);
    const std::string old_bytes = read_file(dir / "arc.lzh");
    for (int i = 0; i < 4; ++i)
        write_file(dir / ("big" + std::to_string(i)), text_bytes(400000, i));
    std::vector<std::string> args = {options[0], "arc.lzh", "big0", "big1", "big2", "big3"};

    // The new archive, and how long an undisturbed run takes.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kiv_test::run_kiv(args, in_dir(dir.path())).status, 0);
    const long duration_us =
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
    const std::string new_bytes = read_file(dir / "arc.lzh");
    ASSERT_NE(new_bytes, old_bytes);

    // Kills spread over the whole run, end included, at fractions of its
    // duration on this machine.
    for (int k = 1; k <= 24; ++k) {
        write_file(dir / "arc.lzh", old_bytes);
        unlink((dir / "arc.bak").c_str());
        const ChildRun run = run_child(dir.path(), args, c.signal_number, duration_us * k / 20);
        ASSERT_TRUE(file_exists(dir / "arc.lzh")) << "step " << k;
        const std::string now = read_file(dir / "arc.lzh");
        EXPECT_TRUE(now == old_bytes || now == new_bytes) << "step " << k << ": " << now.size();
        if (file_exists(dir / "arc.bak")) {
            EXPECT_EQ(read_file(dir / "arc.bak"), old_bytes);
        }
        // The temporary archive on the other file system never has a name
        // there when that file system makes nameless files.
        if (!shm_dir.empty() && kiv_test::makes_nameless_files(shm_dir)) {
            EXPECT_TRUE(temporaries_in(shm_dir).empty()) << "step " << k;
        }
        if (c.signal_number != SIGKILL) {
            EXPECT_TRUE(temporaries_in(dir.path()).empty()) << "step " << k;
            if (!shm_dir.empty()) {
                EXPECT_TRUE(temporaries_in(shm_dir).empty()) << "step " << k;
            }
            if (WIFSIGNALED(run.wait_status)) {
                EXPECT_EQ(WTERMSIG(run.wait_status), c.signal_number);
            }
        }
        remove_temporaries(dir.path());
        if (!shm_dir.empty()) remove_temporaries(shm_dir);
    }
    if (!shm_dir.empty()) rmdir(shm_dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, ArchiveKill,
                         ::testing::Values(KillCase{"term", SIGTERM, false},
                                           KillCase{"kill", SIGKILL, false},
                                           KillCase{"term_across", SIGTERM, true},
                                           KillCase{"kill_across", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ArchiveAcrossFileSystems, NewArchiveIsCopiedBesideAndRenamed) {
    TempDir dir;
    const std::string other = other_file_system(dir.path());
    if (other.empty()) GTEST_SKIP() << "no second file system";
    const std::string remote = other + "/kiv-w-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(remote.c_str(), 0700), 0);
    write_file(dir / "f", "first");
    ASSERT_EQ(kiv_test::run_kiv({"aq", "arc.lzh", "f"}, in_dir(dir.path())).status, 0);
    const std::string old_bytes = read_file(dir / "arc.lzh");
    struct stat before {};
    ASSERT_EQ(stat((dir / "arc.lzh").c_str(), &before), 0);

    write_file(dir / "g", "second");
    const RunResult run = kiv_test::run_kiv({"aqw=" + remote, "arc.lzh", "g"}, in_dir(dir.path()));
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat after {};
    ASSERT_EQ(stat((dir / "arc.lzh").c_str(), &after), 0);
    // A new file took the name: the old one was never written over.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(dir / "arc.bak"), old_bytes);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
    EXPECT_TRUE(temporaries_in(remote).empty());
    const RunResult list = kiv_test::run_kiv({"lq", "arc.lzh"}, in_dir(dir.path()));
    EXPECT_NE(list.out.find(" g\n"), std::string::npos) << list.out;
    rmdir(remote.c_str());
}

// A closed pipe on standard output and a file size limit end kiv by their
// signals, with no temporary archive left behind.
TEST(ArchiveSignals, ClosedPipeAndFileSizeLimitLeaveNoTemporary) {
    TempDir dir;
    write_file(dir / "f", text_bytes(300000, 7));
    const ChildRun piped = run_child(dir.path(), {"aq", "-", "f"}, 0, 0, Output::closed_pipe);
    ASSERT_TRUE(WIFSIGNALED(piped.wait_status)) << piped.wait_status;
    EXPECT_EQ(WTERMSIG(piped.wait_status), SIGPIPE);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());

    const ChildRun limited =
        run_child(dir.path(), {"aqz", "arc.lzh", "f"}, 0, 0, Output::null, 64 * 1024);
    ASSERT_TRUE(WIFSIGNALED(limited.wait_status)) << limited.wait_status;
    EXPECT_EQ(WTERMSIG(limited.wait_status), SIGXFSZ);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
    EXPECT_FALSE(file_exists(dir / "arc.lzh"));
}

struct NodeCase {
    const char* label;
    bool needs_root;
    const char* command;
};

void PrintTo(const NodeCase& c, std::ostream* os) {
    *os << c.label << " (" << c.command << " on a " << (c.needs_root ? "device node" : "FIFO")
        << ")";
}

class ArchiveNode : public ::testing::TestWithParam<NodeCase> {};

// A device node or FIFO named as the archive is never replaced by a file.
TEST_P(ArchiveNode, NonRegularArchiveIsRefusedAndLeftAsItIs) {
    const NodeCase& c = GetParam();
    if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    TempDir dir;
    const std::string node = dir / "node";
    if (c.needs_root) {
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); // like /dev/null
    } else {
        ASSERT_EQ(mkfifo(node.c_str(), 0644), 0);
    }
    write_file(dir / "f", "data");
    kiv_test::RunOptions options = in_dir(dir.path());
    options.stdin_null = true;
    const RunResult run = kiv_test::run_kiv({c.command, "node", "f"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Kiv: Fatal error: node: not a regular file\n");
    struct stat status {};
    ASSERT_EQ(lstat(node.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & S_IFMT, static_cast<mode_t>(c.needs_root ? S_IFCHR : S_IFIFO));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
    EXPECT_FALSE(file_exists(dir / "node.bak"));
}

INSTANTIATE_TEST_SUITE_P(Nodes, ArchiveNode,
                         ::testing::Values(NodeCase{"fifo_add", false, "a"},
                                           NodeCase{"fifo_delete", false, "d"},
                                           NodeCase{"device_add", true, "a"},
                                           NodeCase{"device_delete", true, "d"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(OptionW, EmptyDirectoryIsRefusedBeforeAnythingIsOpened) {
    TempDir dir;
    write_file(dir / "f", "data");
    for (const char* command : {"aw=", "xw=", "xw"}) {
        SCOPED_TRACE(command);
        const RunResult run = kiv_test::run_kiv({command, "arc.lzh", "f"}, in_dir(dir.path()));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Kiv: Error: Empty directory for option w=\n");
        EXPECT_FALSE(file_exists(dir / "arc.lzh"));
    }
}

TEST(OptionW, TrailingAndDoubledSlashesWork) {
    TempDir dir;
    write_file(dir / "f", "data");
    ASSERT_EQ(kiv_test::run_kiv({"aq", "arc.lzh", "f"}, in_dir(dir.path())).status, 0);
    for (const char* directory : {"out/sub/", "out//sub2//", "./out3/"}) {
        SCOPED_TRACE(directory);
        const RunResult run =
            kiv_test::run_kiv({std::string("xqw=") + directory, "arc.lzh"}, in_dir(dir.path()));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(dir / (std::string(directory) + "f")), "data");
    }
    write_file(dir / "g", "more");
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
    const RunResult added = kiv_test::run_kiv({"aqw=tmp//", "arc.lzh", "g"}, in_dir(dir.path()));
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(temporaries_in(dir / "tmp").empty());
}

// Entry names of an archive, as `kiv lq` lists them (last column).
std::string listing_of(const std::string& dir, const std::string& archive) {
    return kiv_test::run_kiv({"vq", archive}, in_dir(dir)).out;
}

// While `m` reads a file it keeps growing, and new files keep appearing in
// the directory being moved: neither is removed, and kiv says so.
TEST(MoveRemoval, ChangedAndNewFilesAreKept) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    write_file(dir / "d/steady", "steady");
    write_file(dir / "grows", text_bytes(2000000, 3));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int fd = open((dir / "grows").c_str(), O_WRONLY | O_APPEND);
        int made = 0;
        // Slowly, for as long as m runs: however late m starts on a loaded
        // machine, the file still grows while it is archived, and even a slow
        // build (a sanitizer's) reaches the end of it.
        while (!stop.load()) {
            [[maybe_unused]] const ssize_t n = write(fd, "more\n", 5);
            if (made < 50) write_file(dir / ("d/new" + std::to_string(made++)), "new");
            usleep(200);
        }
        close(fd);
    });
    const RunResult run = kiv_test::run_kiv({"mq", "arc.lzh", "grows", "d"}, in_dir(dir.path()));
    stop.store(true);
    writer.join();
    EXPECT_EQ(run.status, 2) << run.err; // what m kept was not moved
    EXPECT_TRUE(file_exists(dir / "grows"));
    EXPECT_NE(run.err.find("Kiv: Warning: Not removed, it changed while it was archived: grows\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(file_exists(dir / "d/steady")); // archived whole and unchanged
    // Every file still in d is one the archive does not hold.
    const std::string names = listing_of(dir.path(), "arc.lzh");
    int kept = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "d/new" + std::to_string(i);
        if (file_exists(dir / name)) {
            ++kept;
            EXPECT_EQ(names.find(name + "\n"), std::string::npos) << name;
        }
    }
    if (kept > 0) {
        EXPECT_TRUE(file_exists(dir / "d"));
    }
}

// `u` without operands reads only the files extraction would write for the
// entries: "/abs/x" is abs/x here and "../x" is refused, never read.
TEST(UpdateWithoutOperands, ReadsOnlyWhatExtractionWouldWrite) {
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_file(dir / "secret", "outside the work directory");
    const std::string absolute = dir / "secret";
    kiv_test::write_file(
        work + "/arc.lzh",
        kiv_test::build_archive({kiv_test::file_entry(absolute, "old", 0100644, 1),
                                 kiv_test::file_entry("../secret", "old", 0100644, 1),
                                 kiv_test::file_entry("inside", "old", 0100644, 1)}));
    write_file(work + "/inside", "new inside");
    kiv_test::RunOptions options = in_dir(work);
    options.stdin_null = true;
    const RunResult run = kiv_test::run_kiv({"uq", "arc.lzh"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Kiv: Error: Refused (\"..\" in path) : ../secret\n"), std::string::npos)
        << run.err;
    // Nothing of the outside file went into the archive.
    EXPECT_EQ(read_file(work + "/arc.lzh").find("outside the work directory"), std::string::npos);
    const RunResult printed = kiv_test::run_kiv({"pq", "arc.lzh", "inside"}, in_dir(work));
    EXPECT_EQ(printed.out, "new inside");
}

} // namespace

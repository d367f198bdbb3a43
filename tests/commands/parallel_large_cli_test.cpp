// Large files among the work of an adding command: one large file alone,
// one among many small ones, several large ones, for a, u, m and c with 1,
// 2, 7 and 16 threads; the archive, standard output, standard error, exit
// status and (for m) the files left are those of one thread. And the
// limits a parallel run meets where one thread does not: few descriptors,
// little memory, a file size limit, a small disk for the archive.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

namespace {

using kiv_test::file_exists;
using kiv_test::read_file;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;

constexpr std::size_t mib = std::size_t{1} << 20;

void set_mtime(const std::string& path, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Tree {
    const char* name;
    int small_files;                 // in two directories
    std::vector<std::size_t> larges; // sizes of the large files
};

const Tree trees[] = {
    {"one_large_alone", 0, {2 * mib + 12345}},
    {"one_large_among_many_small", 300, {mib + mib / 2}},
    {"several_large", 20, {mib + 7, 2 * mib, mib + mib / 3}},
};

void PrintTo(const Tree& tree, std::ostream* os) {
    *os << tree.name;
}

// `root` with the files of `tree`, compressible text of fixed times; the
// last large file is half noise, so that it is stored part-way.
void make_tree(const std::string& root, const Tree& tree) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/b").c_str(), 0755), 0);
    std::time_t t = 1300000000;
    for (int i = 0; i < tree.small_files; ++i) {
        const std::string name = root + (i % 2 ? "/a/s" : "/b/s") + std::to_string(1000 + i);
        write_file(name, kiv_test::text_bytes(200 + static_cast<std::size_t>(i) * 53 % 9000,
                                              static_cast<std::uint32_t>(i)));
        set_mtime(name, t += 3);
    }
    for (std::size_t i = 0; i < tree.larges.size(); ++i) {
        const std::string name = root + (i % 2 ? "/a/large" : "/large") + std::to_string(i);
        std::string bytes =
            kiv_test::text_bytes(tree.larges[i], static_cast<std::uint32_t>(77 + i));
        if (i + 1 == tree.larges.size() && i > 0)
            bytes = bytes.substr(0, bytes.size() / 2) +
                    kiv_test::random_bytes(bytes.size() - bytes.size() / 2, 5);
        write_file(name, bytes);
        set_mtime(name, t += 5);
    }
    set_mtime(root + "/a", t += 7);
    set_mtime(root + "/b", t += 7);
    set_mtime(root, t += 7);
}

// Every file under `root` with its mode, time and bytes, by relative path.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    DIR* d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        const std::string p = root + "/" + r;
        struct stat s;
        if (lstat(p.c_str(), &s) != 0) continue;
        // A directory's time changes as files in it go.
        std::string& line = out[r];
        line = std::to_string(s.st_mode);
        if (!S_ISDIR(s.st_mode)) line.append(1, ' ').append(std::to_string(s.st_mtime));
        if (S_ISREG(s.st_mode)) line.append(1, ' ').append(read_file(p));
        if (S_ISDIR(s.st_mode)) {
            auto below = snapshot(root, r);
            out.insert(below.begin(), below.end());
        }
    }
    closedir(d);
    return out;
}

struct Outcome {
    RunResult run;
    std::string archive;
    std::map<std::string, std::string> left;
};

// kiv run in `cwd` with `threads` threads, after the `ulimit` words `limits`
// (none when empty).
RunResult run_limited(const std::string& cwd, const std::vector<std::string>& args, int threads,
                      const std::string& limits) {
    RunOptions options;
    options.cwd = cwd;
    options.stdin_null = true;
    options.env = {"KIV_THREADS=" + std::to_string(threads)};
    if (limits.empty()) return kiv_test::run_kiv(args, options);
    std::vector<std::string> shell = {"-c", limits + " && exec \"$0\" \"$@\"", KIV_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    return kiv_test::run_program("sh", shell, options);
}

// Runs `args` in a fresh copy of `tree` with `threads` threads, the archive
// arc.lzh starting as `old_archive` (none when empty); `limits` are shell
// `ulimit` words set before kiv starts.
Outcome run_in_copy(const Tree& tree, const std::vector<std::string>& args, int threads,
                    const std::string& old_archive = "", const std::string& limits = "") {
    TempDir place;
    make_tree(place / "t", tree);
    if (!old_archive.empty()) write_file(place / "arc.lzh", old_archive);
    Outcome outcome;
    outcome.run = run_limited(place.path(), args, threads, limits);
    if (file_exists(place / "arc.lzh")) outcome.archive = read_file(place / "arc.lzh");
    // The tree, and the backup's bytes (its time is that of this run).
    outcome.left = snapshot(place / "t");
    if (file_exists(place / "arc.bak")) outcome.left["arc.bak"] = read_file(place / "arc.bak");
    return outcome;
}

void expect_same(const Outcome& one, const Outcome& other, const std::string& what) {
    EXPECT_EQ(other.run.status, one.run.status) << what;
    EXPECT_EQ(other.run.out, one.run.out) << what;
    EXPECT_EQ(other.run.err, one.run.err) << what;
    EXPECT_TRUE(other.archive == one.archive)
        << what << ": archives differ (" << other.archive.size() << " and " << one.archive.size()
        << " bytes)";
    EXPECT_TRUE(other.left == one.left) << what << ": the files left differ";
}

struct Command {
    const char* name; // as test names take it
    std::vector<std::string> args;
    bool update = false; // starts from an archive of half the tree, older
};

void PrintTo(const Command& command, std::ostream* os) {
    *os << command.name;
}

const Command commands[] = {
    {"a", {"a", "arc.lzh", "t"}},       {"ao6", {"ao6", "arc.lzh", "t"}},
    {"u", {"u", "arc.lzh", "t"}, true}, {"m", {"m", "arc.lzh", "t"}},
    {"c", {"c", "arc.lzh", "t"}, true},
};

class LargeFiles : public testing::TestWithParam<std::tuple<Tree, Command>> {};

TEST_P(LargeFiles, SameOutcomeForEveryThreadCount) {
    const Tree& tree = std::get<0>(GetParam());
    const Command& command = std::get<1>(GetParam());
    std::string old_archive;
    if (command.update) {
        // Entries of the large files, the small ones under a, from a run
        // that saw older times: u replaces some, keeps the others.
        TempDir place;
        make_tree(place / "t", tree);
        RunOptions options;
        options.cwd = place.path();
        options.env = {"KIV_THREADS=1"};
        for (const std::string& name : {std::string("t/large0"), std::string("t/a/large1")})
            if (file_exists(place / name)) set_mtime(place / name, 1200000000);
        ASSERT_EQ(kiv_test::run_kiv({"a", "arc.lzh", "t/a", "t/large0"}, options).status, 0);
        old_archive = read_file(place / "arc.lzh");
    }
    const Outcome one = run_in_copy(tree, command.args, 1, old_archive);
    ASSERT_EQ(one.run.status, 0) << one.run.err;
    ASSERT_FALSE(one.archive.empty());
    for (int threads : {2, 7, 16})
        expect_same(one, run_in_copy(tree, command.args, threads, old_archive),
                    std::string(command.name) + " with " + std::to_string(threads) + " threads");
}

INSTANTIATE_TEST_SUITE_P(Trees, LargeFiles,
                         testing::Combine(testing::ValuesIn(trees), testing::ValuesIn(commands)),
                         [](const testing::TestParamInfo<std::tuple<Tree, Command>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The limits: what one thread does under them, every thread count does, with
// the same archive, messages and status.
const Tree limits_tree = {"limits", 600, {2 * mib}};

struct Limit {
    const char* name;
    std::string words;
};

void PrintTo(const Limit& limit, std::ostream* os) {
    *os << limit.words;
}

class Limits : public testing::TestWithParam<Limit> {};

TEST_P(Limits, ParallelAddingDoesWhatOneThreadDoes) {
    const Limit& limit = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (limit.words.find("-v") != std::string::npos)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit a memory limit";
#endif
    const Outcome one = run_in_copy(limits_tree, {"a", "arc.lzh", "t"}, 1, "", limit.words);
    for (int threads : {2, 15})
        expect_same(one, run_in_copy(limits_tree, {"a", "arc.lzh", "t"}, threads, "", limit.words),
                    std::string(limit.name) + " with " + std::to_string(threads) + " threads");
}

INSTANTIATE_TEST_SUITE_P(Words, Limits,
                         testing::Values(Limit{"descriptors_16", "ulimit -n 16"},
                                         Limit{"descriptors_32", "ulimit -n 32"},
                                         Limit{"descriptors_64", "ulimit -n 64"},
                                         Limit{"memory_100MB", "ulimit -v 100000"},
                                         // The archive outgrows the limit among the
                                         // small files: one thread ends by SIGXFSZ
                                         // and removes the temporary archive.
                                         Limit{"file_size", "ulimit -f 400"}),
                         [](const testing::TestParamInfo<Limit>& info) {
                             return std::string(info.param.name);
                         });

// The archive on a small file system: packed-ahead copies take no room on
// it, so whatever fits with one thread fits with many.
TEST(LimitsDisk, AnArchiveThatFitsWithOneThreadFitsWithMany) {
    TempDir mount_point;
    if (mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point.path()};
    TempDir source;
    // 3 MB in one file and 2 MB in small ones that pack to three quarters
    // of the disk: the archive fits, its data twice over do not.
    std::string bytes;
    for (int i = 0; bytes.size() < 3000000; ++i)
        bytes += kiv_test::random_bytes(600, static_cast<std::uint32_t>(i), 16) +
                 kiv_test::text_bytes(1200, static_cast<std::uint32_t>(i));
    const std::string root = source / "t";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    write_file(root + "/large", bytes);
    for (int i = 0; i < 20; ++i)
        write_file(root + "/s" + std::to_string(100 + i),
                   bytes.substr(static_cast<std::size_t>(i) * 100000, 100000));
    std::string reference;
    for (int threads : {1, 2, 15}) {
        SCOPED_TRACE(threads);
        RunOptions options;
        options.cwd = source.path();
        options.stdin_null = true;
        options.env = {"KIV_THREADS=" + std::to_string(threads)};
        const std::string archive = mount_point / "arc.lzh";
        const RunResult r = kiv_test::run_kiv({"aq", archive, "t"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string written = file_exists(archive) ? read_file(archive) : "";
        unlink(archive.c_str());
        if (threads == 1) {
            ASSERT_FALSE(written.empty());
            // More than half of the disk.
            EXPECT_GT(written.size(), std::size_t{1} << 20);
            reference = written;
        } else {
            EXPECT_TRUE(written == reference) << "archives differ";
        }
    }
}

} // namespace

namespace {

// `args` in a fresh tree of `directories` directories holding one small
// file each, with `threads` threads under the shell words `limits`.
Outcome run_in_many_directories(int directories, const std::vector<std::string>& args, int threads,
                                const std::string& limits) {
    TempDir place;
    const std::string root = place / "t";
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    std::time_t t = 1300000000;
    for (int i = 0; i < directories; ++i) {
        const std::string directory = root + "/d" + std::to_string(1000 + i);
        EXPECT_EQ(mkdir(directory.c_str(), 0755), 0);
        write_file(directory + "/f", kiv_test::text_bytes(300 + static_cast<std::size_t>(i),
                                                          static_cast<std::uint32_t>(i)));
        set_mtime(directory + "/f", t += 3);
        set_mtime(directory, t += 3);
    }
    set_mtime(root, t += 3);
    RunOptions options;
    options.cwd = place.path();
    options.stdin_null = true;
    options.env = {"KIV_THREADS=" + std::to_string(threads)};
    std::vector<std::string> shell = {"-c", limits + " && exec \"$0\" \"$@\"", KIV_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    Outcome outcome;
    outcome.run = kiv_test::run_program("sh", shell, options);
    if (file_exists(place / "arc.lzh")) outcome.archive = read_file(place / "arc.lzh");
    outcome.left = snapshot(root);
    return outcome;
}

// `args` in a fresh chain of `depth` nested directories, each holding a
// file, a link and a pipe (which is reported at its directory's turn),
// with `threads` threads under the shell words `limits` (none when empty).
Outcome run_in_deep_tree(int depth, const std::vector<std::string>& args, int threads,
                         const std::string& limits) {
    TempDir place;
    const std::string root = place / "t";
    std::vector<std::string> directories;
    std::string directory = root;
    std::time_t t = 1300000000;
    for (int level = 0; level < depth; ++level) {
        EXPECT_EQ(mkdir(directory.c_str(), 0755), 0);
        directories.push_back(directory);
        write_file(directory + "/f", kiv_test::text_bytes(500 + static_cast<std::size_t>(level),
                                                          static_cast<std::uint32_t>(level)));
        EXPECT_EQ(symlink("f", (directory + "/l").c_str()), 0);
        EXPECT_EQ(mkfifo((directory + "/p").c_str(), 0600), 0);
        for (const char* leaf : {"/f", "/l", "/p"}) set_mtime(directory + leaf, t += 3);
        directory += "/d";
    }
    // Innermost first: making a directory changes the time of the one above.
    for (auto d = directories.rbegin(); d != directories.rend(); ++d) set_mtime(*d, t += 3);
    Outcome outcome;
    outcome.run = run_limited(place.path(), args, threads, limits);
    if (file_exists(place / "arc.lzh")) outcome.archive = read_file(place / "arc.lzh");
    outcome.left = snapshot(root);
    return outcome;
}

// The directories being walked keep their descriptors for their members;
// deeper than the descriptor limit lets them (one directory under 16
// descriptors, six under 40), the members are looked at again, with the
// same outcome: every limit and thread count gives what one thread gives
// without a limit.
TEST(DeepTree, FewDescriptorsGiveWhatNoLimitGives) {
    // m's removal holds a descriptor for each directory it is in, so it
    // gets more room than the walk needs.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> limits;
    } cases[] = {
        {{"a", "arc.lzh", "t"}, {"", "ulimit -n 16", "ulimit -n 40"}},
        {{"m", "arc.lzh", "t"}, {"", "ulimit -n 40"}},
    };
    for (const auto& c : cases) {
        const Outcome one = run_in_deep_tree(8, c.args, 1, "");
        ASSERT_EQ(one.run.status, 2) << one.run.err;
        EXPECT_NE(one.run.err.find("Kiv: Cannot archive \"t/d/d/p\", ignored.\n"),
                  std::string::npos)
            << one.run.err;
        for (const std::string& limits : c.limits)
            for (int threads : {1, 2, 15}) {
                if (limits.empty() && threads == 1) continue;
                expect_same(one, run_in_deep_tree(8, c.args, threads, limits),
                            limits + ", " + c.args[0] + " with " + std::to_string(threads) +
                                " threads");
            }
    }
}

// Files planned ahead of the writer hold their directories open: with many
// directories and few descriptors they never hold more than the limit
// leaves, and the run does what one thread does.
TEST(ManyDirectories, FewDescriptorsGiveWhatOneThreadGives) {
    for (const std::string limits : {"ulimit -n 16", "ulimit -n 32", "ulimit -n 64"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"a", "arc.lzh", "t"},
              std::vector<std::string>{"m", "arc.lzh", "t"}}) {
            const Outcome one = run_in_many_directories(300, args, 1, limits);
            ASSERT_EQ(one.run.status, 0) << limits << ": " << one.run.err;
            for (int threads : {2, 15})
                expect_same(one, run_in_many_directories(300, args, threads, limits),
                            limits + ", " + args[0] + " with " + std::to_string(threads) +
                                " threads");
        }
    }
}

} // namespace

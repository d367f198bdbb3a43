// The number of threads changes nothing: every adding, testing and
// extracting run over the same tree gives the same archive bytes, standard
// output, standard error, exit status and extracted tree with KIV_THREADS
// 1 (the single-threaded path), 2 and 7. Also what an interrupt leaves
// behind when several entries are in flight.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kiv_test::file_exists;
using kiv_test::random_bytes;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;

constexpr int thread_counts[] = {1, 2, 7};

constexpr const char* words[] = {"worker ", "writer ", "entry ", "order\n", "thread ",
                                 "bytes ",  "same ",   "line\n", "kiv ",    "frozen "};

std::string text(std::size_t n, std::uint32_t seed) {
    return kiv_test::text_bytes(n, seed, words);
}

void set_mtime(const std::string& path, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree at `root`: many small files over a few directories, empty files, a
// small incompressible file (stored), a compressible file and an
// incompressible one of more than 1 MiB (past the memory a worker's output
// may take), links to a file, to a directory and to nothing, an empty
// directory and a named pipe (which cannot be archived). Fixed times.
void make_tree(const std::string& root) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int d = 0; d < 4; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
        for (int f = 0; f < 12; ++f) {
            const std::uint32_t seed = static_cast<std::uint32_t>(d * 100 + f);
            write_file(dir + "/f" + std::to_string(f), text(100 + seed * 37 % 6000, seed));
        }
    }
    write_file(root + "/empty1", "");
    write_file(root + "/d1/empty2", "");
    write_file(root + "/noise", random_bytes(3000, 5));
    write_file(root + "/big.txt", text(1100000, 6));
    write_file(root + "/d2/big.bin", random_bytes(1300000, 7));
    ASSERT_EQ(symlink("big.txt", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("d0", (root + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/hollow").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);

    std::time_t t = 1300000000;
    DIR* d = opendir(root.c_str());
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name.rfind("d", 0) == 0) continue;
        set_mtime(root + "/" + name, t += 7);
    }
    for (int i = 0; i < 4; ++i) {
        const std::string dir = root + "/d" + std::to_string(i);
        for (int f = 0; f < 12; ++f) set_mtime(dir + "/f" + std::to_string(f), t += 11);
        set_mtime(dir, t += 13);
    }
    set_mtime(root + "/d1/empty2", t += 3);
    set_mtime(root + "/d2/big.bin", t += 3);
    set_mtime(root + "/d1", t += 3);
    set_mtime(root + "/d2", t += 3);
    set_mtime(root, t += 3);
}

RunResult kiv_with_threads(const std::string& cwd, const std::vector<std::string>& args,
                           int threads) {
    RunOptions options;
    options.cwd = cwd;
    options.stdin_null = true;
    options.env = {"KIV_THREADS=" + std::to_string(threads)};
    return run_kiv(args, options);
}

// What one run leaves: its result and the archive it wrote.
struct Outcome {
    RunResult run;
    std::string archive;
};

void expect_same(const Outcome& reference, const Outcome& other, const std::string& what) {
    EXPECT_EQ(other.run.status, reference.run.status) << what;
    EXPECT_EQ(other.run.out, reference.run.out) << what;
    EXPECT_EQ(other.run.err, reference.run.err) << what;
    EXPECT_TRUE(other.archive == reference.archive)
        << what << ": archives differ (" << other.archive.size() << " and "
        << reference.archive.size() << " bytes)";
}

// Type, mode, time and content (or link target) of everything under a
// directory, keyed by relative path.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    const std::string full = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(full.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        const std::string p = root + "/" + r;
        struct stat s;
        if (lstat(p.c_str(), &s) != 0) continue;
        std::string line = std::to_string(s.st_mode) + " ";
        // A directory made on the way to a file, or a file whose entry
        // failed before its attributes, has the time it was made; the
        // tree's own times are all long past.
        const bool made_now = s.st_mtime > 1500000000;
        if (!S_ISLNK(s.st_mode) && !made_now) line += std::to_string(s.st_mtime) + " ";
        if (S_ISREG(s.st_mode)) line += read_file(p);
        if (S_ISLNK(s.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(p.c_str(), target, sizeof target);
            if (n > 0) line.append(target, static_cast<std::size_t>(n));
        }
        out[r] = line;
        if (S_ISDIR(s.st_mode)) {
            auto below = snapshot(root, r);
            out.insert(below.begin(), below.end());
        }
    }
    closedir(d);
    return out;
}

class Parallel : public ::testing::Test {
  protected:
    void SetUp() override { make_tree(dir / "tree"); }

    // Runs `args` with each thread count in `dir`, the archive arc.lzh
    // starting as `old_archive` (none when empty); returns the outcome of
    // each run, the archive taken away afterwards.
    std::vector<Outcome> add_runs(const std::vector<std::string>& args,
                                  const std::string& old_archive = "") {
        std::vector<Outcome> outcomes;
        for (int threads : thread_counts) {
            unlink((dir / "arc.lzh").c_str());
            unlink((dir / "arc.bak").c_str());
            if (!old_archive.empty()) write_file(dir / "arc.lzh", old_archive);
            Outcome outcome;
            outcome.run = kiv_with_threads(dir.path(), args, threads);
            if (file_exists(dir / "arc.lzh")) outcome.archive = read_file(dir / "arc.lzh");
            outcomes.push_back(outcome);
        }
        unlink((dir / "arc.lzh").c_str());
        unlink((dir / "arc.bak").c_str());
        return outcomes;
    }

    void expect_identical(const std::vector<std::string>& args,
                          const std::string& old_archive = "") {
        std::string what;
        for (const std::string& a : args) what += a + " ";
        const std::vector<Outcome> outcomes = add_runs(args, old_archive);
        for (std::size_t i = 1; i < outcomes.size(); ++i)
            expect_same(outcomes[0], outcomes[i],
                        what + "with " + std::to_string(thread_counts[i]) + " threads");
    }

    std::string archive_of(const std::vector<std::string>& args) {
        const RunResult r = kiv_with_threads(dir.path(), args, 1);
        // 2: the pipe in the tree is left out.
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
        std::string bytes = read_file(dir / "arc.lzh");
        unlink((dir / "arc.lzh").c_str());
        unlink((dir / "arc.bak").c_str());
        return bytes;
    }

    TempDir dir;
};

class ParallelAdd : public Parallel, public ::testing::WithParamInterface<const char*> {};

TEST_P(ParallelAdd, GivesTheSameArchiveAndOutput) {
    // A vanished operand, a repeated one and one that cannot be archived
    // among the tree.
    expect_identical({GetParam(), "arc.lzh", "tree", "tree/vanished", "tree/d0/f3", "tree/pipe"});
}

// Levels 0, 1 and 2, the other methods, no compression, text mode, the
// generic form and reconstruction.
INSTANTIATE_TEST_SUITE_P(OptionWords, ParallelAdd,
                         ::testing::Values("a", "a0", "a2", "ao", "ao5", "ao6", "az", "at", "ag",
                                           "c"));

TEST_F(Parallel, UpdatingAnOldArchiveReplacesInPlaceTheSameWay) {
    const std::string old_archive =
        archive_of({"a", "arc.lzh", "tree/d0", "tree/d3", "tree/noise"});
    // Some files newer than their entries, some older, some new.
    set_mtime(dir / "tree/d0/f2", 1400000000);
    set_mtime(dir / "tree/d3/f5", 1400000000);
    set_mtime(dir / "tree/noise", 1000000000);
    write_file(dir / "tree/d3/fresh", text(9000, 99));
    expect_identical({"u", "arc.lzh", "tree"}, old_archive);
    expect_identical({"u", "arc.lzh"}, old_archive); // names taken from the archive
    expect_identical({"a", "arc.lzh", "tree/d3", "tree/big.txt"}, old_archive);
}

TEST_F(Parallel, MovingRemovesExactlyTheSameFiles) {
    std::vector<Outcome> outcomes;
    std::vector<std::map<std::string, std::string>> left;
    for (int threads : thread_counts) {
        TempDir place;
        ASSERT_EQ(kiv_test::run_program("cp", {"-a", dir / "tree", place.path()}).status, 0);
        Outcome outcome;
        outcome.run =
            kiv_with_threads(place.path(), {"m", "arc.lzh", "tree", "tree/gone"}, threads);
        outcome.archive = read_file(place / "arc.lzh");
        outcomes.push_back(outcome);
        left.push_back(snapshot(place / "tree"));
    }
    ASSERT_FALSE(left[0].empty()); // the pipe stays, and the directories holding it
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        expect_same(outcomes[0], outcomes[i], "m with " + std::to_string(thread_counts[i]));
        EXPECT_EQ(left[i], left[0]) << thread_counts[i] << " threads";
    }
}

TEST_F(Parallel, AFatalErrorOnAnUnreadableFileIsTheSame) {
    // The superuser reads anything but this file.
    const std::string unreadable = "/proc/sys/vm/drop_caches";
    if (geteuid() != 0 || access(unreadable.c_str(), F_OK) != 0 ||
        open(unreadable.c_str(), O_RDONLY) >= 0)
        GTEST_SKIP() << "no unreadable file available";
    const std::string old_archive = archive_of({"a", "arc.lzh", "tree/d1"});
    const std::vector<Outcome> outcomes =
        add_runs({"a", "arc.lzh", "tree/big.txt", "tree/d0", unreadable, "tree/d2"}, old_archive);
    EXPECT_EQ(outcomes[0].run.status, 1);
    EXPECT_TRUE(outcomes[0].archive == old_archive);
    for (std::size_t i = 1; i < outcomes.size(); ++i)
        expect_same(outcomes[0], outcomes[i], std::to_string(thread_counts[i]) + " threads");
    EXPECT_TRUE(snapshot(dir.path()).count("arc.bak") == 0);
}

// Runs `args` with each thread count in a fresh directory prepared by
// `prepare`; expects the same result and the same tree afterwards.
template <class Prepare>
void expect_identical_extraction(const std::vector<std::string>& args, Prepare prepare) {
    std::string what;
    for (const std::string& a : args) what += a + " ";
    RunResult reference;
    std::map<std::string, std::string> reference_tree;
    for (int threads : thread_counts) {
        TempDir place;
        prepare(place.path());
        const RunResult r = kiv_with_threads(place.path(), args, threads);
        const auto tree = snapshot(place.path());
        if (threads == 1) {
            reference = r;
            reference_tree = tree;
            continue;
        }
        const std::string with = what + "with " + std::to_string(threads) + " threads";
        EXPECT_EQ(r.status, reference.status) << with;
        EXPECT_EQ(r.out, reference.out) << with;
        EXPECT_EQ(r.err, reference.err) << with;
        EXPECT_EQ(tree.size(), reference_tree.size()) << with;
        for (const auto& [rel, line] : reference_tree) {
            const auto found = tree.find(rel);
            EXPECT_TRUE(found != tree.end() && found->second == line)
                << with << ": " << rel << " differs: " << line.substr(0, 40) << " and "
                << (found == tree.end() ? std::string("nothing") : found->second.substr(0, 40));
        }
    }
}

TEST_F(Parallel, TestingAndExtractingGiveTheSameOutputAndTree) {
    const std::string archive = dir / "all.lzh";
    write_file(archive, archive_of({"a", "arc.lzh", "tree"}));
    // A damaged copy: one byte of the big text's data changed.
    std::string damaged = read_file(archive);
    const std::size_t at = damaged.find("big.txt");
    ASSERT_NE(at, std::string::npos);
    damaged[at + 400] = static_cast<char>(damaged[at + 400] ^ 0x55);
    write_file(dir / "damaged.lzh", damaged);

    // Archives that end early: inside an entry's data, stored or packed,
    // or inside a header. Entries before the end are extracted, the one cut
    // short fails (fatal for stored data), none after it is made.
    const std::string stored = archive_of({"az", "arc.lzh", "tree"});
    const std::string packed = read_file(archive);
    for (std::size_t cut : {stored.size() / 2, stored.size() * 3 / 4})
        write_file(dir / ("cut-stored-" + std::to_string(cut) + ".lzh"), stored.substr(0, cut));
    for (std::size_t cut : {packed.size() / 2, packed.size() * 3 / 4})
        write_file(dir / ("cut-packed-" + std::to_string(cut) + ".lzh"), packed.substr(0, cut));
    std::vector<std::string> cut_archives;
    for (const auto& [rel, line] : snapshot(dir.path()))
        if (rel.rfind("cut-", 0) == 0) cut_archives.push_back(dir / rel);
    ASSERT_EQ(cut_archives.size(), 4u);

    auto nothing = [](const std::string&) {};
    for (const std::string& cut : cut_archives) {
        expect_identical_extraction({"x", cut}, nothing);
        expect_identical_extraction({"t", cut}, nothing);
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"t", archive},
             {"t", dir / "damaged.lzh"},
             {"x", archive},
             {"x", dir / "damaged.lzh"},
             {"e", archive},
             {"xi", archive},
             {"xw=out/deeper", archive},
             {"x", archive, "tree/d1/*", "tree/big.txt"},
             {"xt", archive},
             {"xv", archive},
             {"xq", archive},
         }) {
        expect_identical_extraction(args, nothing);
    }
    // Files already there: kept without a terminal to ask, replaced with f.
    auto some_exist = [](const std::string& place) {
        ASSERT_EQ(mkdir((place + "/tree").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((place + "/tree/d0").c_str(), 0755), 0);
        write_file(place + "/tree/d0/f1", "already here");
        write_file(place + "/tree/d0/f4", "already here too");
        set_mtime(place + "/tree/d0/f1", 1200000000);
        set_mtime(place + "/tree/d0/f4", 1400000000);
        ASSERT_EQ(symlink("d0", (place + "/tree/d3").c_str()), 0);
    };
    expect_identical_extraction({"x", archive}, some_exist);
    expect_identical_extraction({"xf", archive}, some_exist);
}

// Starts kiv with KIV_THREADS=`threads`, interrupts it after `delay_us`
// microseconds (or never, when it ends first) and waits for it.
void run_and_interrupt(const std::string& cwd, const std::vector<std::string>& args, int threads,
                       useconds_t delay_us) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        setenv("KIV_THREADS", std::to_string(threads).c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KIV_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KIV_BINARY, argv.data());
        _exit(127);
    }
    usleep(delay_us);
    kill(pid, SIGINT); // not reaped yet, so the id is still the child's
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Microseconds a run of `args` takes, to spread the interrupts over it.
long long duration_us(const std::string& cwd, const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    kiv_with_threads(cwd, args, 7);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

bool has_temporary(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    bool found = false;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == 8 && name.compare(0, 2, "qz") == 0) found = true;
    }
    closedir(d);
    return found;
}

TEST_F(Parallel, AnInterruptedAddLeavesTheOldOrTheNewArchiveAndNoTemporaryFile) {
    const std::string old_archive = archive_of({"a", "arc.lzh", "tree/d0"});
    const std::vector<std::string> args = {"aq", "arc.lzh", "tree"};
    write_file(dir / "arc.lzh", old_archive);
    const long long whole = duration_us(dir.path(), args);
    const std::string new_archive = read_file(dir / "arc.lzh");
    for (int k = 0; k <= 12; ++k) {
        write_file(dir / "arc.lzh", old_archive);
        unlink((dir / "arc.bak").c_str());
        const auto delay = static_cast<useconds_t>(whole * k / 10);
        run_and_interrupt(dir.path(), args, 7, delay);
        ASSERT_TRUE(file_exists(dir / "arc.lzh")) << "delay " << delay;
        const std::string now = read_file(dir / "arc.lzh");
        EXPECT_TRUE(now == old_archive || now == new_archive) << "delay " << delay;
        EXPECT_FALSE(has_temporary(dir.path())) << "delay " << delay;
        EXPECT_FALSE(has_temporary(dir / "tree")) << "delay " << delay;
    }
}

TEST_F(Parallel, AnInterruptedExtractionLeavesNoHalfWrittenFile) {
    const std::string archive = dir / "all.lzh";
    write_file(archive, archive_of({"a", "arc.lzh", "tree"}));
    const auto source = snapshot(dir / "tree");
    TempDir timing;
    const long long whole = duration_us(timing.path(), {"xq", archive});
    for (int k = 0; k <= 12; ++k) {
        TempDir place;
        const auto delay = static_cast<useconds_t>(whole * k / 10);
        run_and_interrupt(place.path(), {"xq", archive}, 7, delay);
        // Whatever is there is whole: every regular file has its full content.
        for (const auto& [rel, line] : snapshot(place / "tree")) {
            struct stat s;
            ASSERT_EQ(lstat((place / "tree/" + rel).c_str(), &s), 0);
            if (!S_ISREG(s.st_mode)) continue;
            ASSERT_EQ(source.count(rel), 1u) << rel;
            EXPECT_EQ(read_file(place / "tree/" + rel), read_file(dir / "tree/" + rel))
                << rel << " after " << delay << " us";
        }
    }
}

} // namespace

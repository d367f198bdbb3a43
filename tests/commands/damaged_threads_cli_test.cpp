// Damaged archives and fatal ends give the same result with every thread
// count: standard output, standard error, exit status and the files left
// by x and t with KIV_THREADS 1 (the reference), 2 and 7. Each case damages
// an archive that kiv made in one way: a stored entry that claims more
// bytes than it packs (within the archive and past its end), a flipped byte
// in a later header (its checksum warning) after an entry whose data are
// damaged, an inserted byte, an archive cut inside a header or inside
// packed data; with a directory `d` already there whose mode and time must
// stay as they are when the run ends before its entry.
#include "harness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kiv_test::random_bytes;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::RunOptions;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;

void set_mtime(const std::string& path, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Entries in this order: a0 (incompressible, stored), a1 (text), d/ with
// d/x and d/sub/y, e (incompressible), z (text).
void make_tree(const std::string& root) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    write_file(root + "/a0", random_bytes(5000, 1));
    write_file(root + "/a1", kiv_test::text_bytes(9000, 2));
    ASSERT_EQ(mkdir((root + "/d").c_str(), 0750), 0);
    write_file(root + "/d/x", kiv_test::text_bytes(3000, 3));
    ASSERT_EQ(mkdir((root + "/d/sub").c_str(), 0750), 0);
    write_file(root + "/d/sub/y", random_bytes(2500, 4));
    write_file(root + "/e", random_bytes(4000, 5));
    write_file(root + "/z", kiv_test::text_bytes(7000, 6));
    std::time_t t = 1300000000;
    for (const char* name : {"a0", "a1", "d/x", "d/sub/y", "e", "z", "d/sub", "d"})
        set_mtime(root + "/" + name, t += 100);
}

RunResult kiv_in(const std::string& cwd, const std::vector<std::string>& args, int threads) {
    RunOptions options;
    options.cwd = cwd;
    options.stdin_null = true;
    options.env = {"KIV_THREADS=" + std::to_string(threads)};
    return run_kiv(args, options);
}

// The entries of a level-0/1 archive: where each header starts.
std::vector<std::size_t> header_offsets(const std::string& archive) {
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    while (at + 22 < archive.size() && archive[at] != '\0') {
        offsets.push_back(at);
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at + i]));
        };
        const std::uint32_t packed = byte(7) | byte(8) << 8 | byte(9) << 16 | byte(10) << 24;
        at += byte(0) + 2 + packed;
    }
    return offsets;
}

// The header's checksum made right again after a change.
void fix_checksum(std::string& archive, std::size_t at) {
    const unsigned size = static_cast<unsigned char>(archive[at]);
    unsigned sum = 0;
    for (unsigned i = 0; i < size; ++i) sum += static_cast<unsigned char>(archive[at + 2 + i]);
    archive[at + 1] = static_cast<char>(sum & 0xFF);
}

void set_le32(std::string& archive, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

std::uint32_t le32(const std::string& archive, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(archive[at + i]);
    return value;
}

// The index of the entry named `name` (its header holds the name).
std::size_t entry_named(const std::string& archive, const std::vector<std::size_t>& offsets,
                        const std::string& name) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : archive.size();
        const std::string header =
            archive.substr(offsets[i], std::min<std::size_t>(end - offsets[i], 22 + name.size()));
        if (header.size() == 22 + name.size() &&
            static_cast<unsigned char>(header[21]) == name.size() && header.substr(22) == name)
            return i;
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

struct DamageCase {
    const char* label;
    std::function<std::string(const std::string&)> damage;
    bool existing_directory = false; // d (mode 700) and z already there, time 2001
};

// Type, mode, owner, size, content and time (when not of the run itself)
// of everything under `root`.
void snapshot_into(const std::string& root, const std::string& rel,
                   std::map<std::string, std::string>& out) {
    const std::string full = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(full.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name == "arc.lzh") continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat s {};
        if (lstat((root + "/" + r).c_str(), &s) != 0) continue;
        std::string line = std::to_string(s.st_mode) + " " + std::to_string(s.st_uid) + ":" +
                           std::to_string(s.st_gid) + " " + std::to_string(s.st_size) + " " +
                           (s.st_mtime > 1500000000 ? "now" : std::to_string(s.st_mtime));
        if (S_ISREG(s.st_mode)) {
            line += ' ';
            line += read_file(root + "/" + r);
        }
        out[r] = line;
        if (S_ISDIR(s.st_mode)) snapshot_into(root, r, out);
    }
}

class DamagedArchive : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedArchive, EveryThreadCountEndsTheSameWay) {
    const DamageCase& c = GetParam();
    TempDir dir;
    make_tree(dir / "tree");
    for (const char* word : {"a", "az"}) {
        const std::string name = std::string(word) + ".lzh";
        const RunResult made =
            kiv_in(dir / "tree", {word, dir / name, "a0", "a1", "d", "e", "z"}, 1);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string damaged = c.damage(read_file(dir / name));
        for (const char* command : {"x", "t", "xf", "xw=out"}) {
            const std::string what = std::string(c.label) + ", " + word + " archive, " + command;
            RunResult reference;
            std::map<std::string, std::string> reference_files;
            for (int threads : {1, 2, 7}) {
                TempDir place;
                write_file(place / "arc.lzh", damaged);
                if (c.existing_directory) {
                    ASSERT_EQ(mkdir((place / "d").c_str(), 0700), 0);
                    set_mtime(place / "d", 980000000);
                    write_file(place / "z", "an older z\n");
                    set_mtime(place / "z", 980000000);
                }
                const RunResult run = kiv_in(place.path(), {command, "arc.lzh"}, threads);
                std::map<std::string, std::string> files;
                snapshot_into(place.path(), "", files);
                if (threads == 1) {
                    reference = run;
                    reference_files = files;
                    continue;
                }
                const std::string with = what + ", " + std::to_string(threads) + " threads";
                EXPECT_EQ(run.status, reference.status) << with << "\n" << run.err;
                EXPECT_EQ(run.out, reference.out) << with;
                EXPECT_EQ(run.err, reference.err) << with;
                EXPECT_TRUE(files == reference_files) << with << ": the files left differ";
                for (const auto& [rel, line] : reference_files) {
                    const auto found = files.find(rel);
                    if (found == files.end())
                        ADD_FAILURE() << with << ": " << rel << " missing";
                    else if (found->second != line)
                        ADD_FAILURE()
                            << with << ": " << rel << " is " << found->second.substr(0, 40)
                            << ", not " << line.substr(0, 40);
                }
                for (const auto& [rel, line] : files)
                    if (!reference_files.contains(rel))
                        ADD_FAILURE() << with << ": " << rel << " extra";
            }
        }
    }
}

// The stored entry `name` claims `more` bytes beyond what it packs.
std::string over_claim(const std::string& archive, const std::string& name, std::uint32_t more) {
    std::string out = archive;
    const std::vector<std::size_t> offsets = header_offsets(out);
    const std::size_t at = offsets[entry_named(out, offsets, name)];
    set_le32(out, at + 11, le32(out, at + 11) + more);
    fix_checksum(out, at);
    return out;
}

// One byte of `name`'s data flipped.
std::string flip_data(const std::string& archive, const std::string& name, std::size_t into) {
    std::string out = archive;
    const std::vector<std::size_t> offsets = header_offsets(out);
    const std::size_t at = offsets[entry_named(out, offsets, name)];
    out[at + static_cast<unsigned char>(out[at]) + 2 + into] ^= 0x5A;
    return out;
}

// A byte of `name`'s header flipped where the walk still reads a header:
// its time stamp, so the checksum warns.
std::string flip_header(const std::string& archive, const std::string& name) {
    std::string out = archive;
    const std::vector<std::size_t> offsets = header_offsets(out);
    out[offsets[entry_named(out, offsets, name)] + 15] ^= 0x01;
    return out;
}

std::string cut_in_header(const std::string& archive, const std::string& name) {
    const std::vector<std::size_t> offsets = header_offsets(archive);
    return archive.substr(0, offsets[entry_named(archive, offsets, name)] + 12);
}

std::string cut_in_data(const std::string& archive, const std::string& name) {
    const std::vector<std::size_t> offsets = header_offsets(archive);
    const std::size_t at = offsets[entry_named(archive, offsets, name)];
    return archive.substr(0, at + static_cast<unsigned char>(archive[at]) + 2 + 700);
}

const DamageCase damage_cases[] = {
    {"first entry claims more than it packs",
     [](const std::string& a) { return over_claim(a, "a0", 3000); }},
    {"stored entry claims more than it packs",
     [](const std::string& a) { return over_claim(a, "e", 100); }},
    {"claim past the archive's end, d there",
     [](const std::string& a) { return over_claim(a, "a0", 10000000); }, true},
    {"claim past the archive's end in the middle",
     [](const std::string& a) { return over_claim(a, "a1", 10000000); }, true},
    {"damaged data, then a header with a wrong checksum",
     [](const std::string& a) { return flip_header(flip_data(a, "a1", 40), "e"); }},
    {"wrong checksums in several later headers",
     [](const std::string& a) {
         return flip_header(flip_header(flip_data(a, "a0", 9), "z"), "e");
     }},
    {"fatal end, then headers with wrong checksums",
     [](const std::string& a) {
         return flip_header(flip_header(over_claim(a, "a0", 10000000), "z"), "e");
     },
     true},
    {"inserted byte",
     [](const std::string& a) {
         const std::vector<std::size_t> offsets = header_offsets(a);
         std::string out = a;
         out.insert(offsets[entry_named(a, offsets, "a1")] + 300, 1, '\x33');
         return out;
     }},
    {"cut inside a header", [](const std::string& a) { return cut_in_header(a, "e"); }, true},
    {"cut inside packed data", [](const std::string& a) { return cut_in_data(a, "a1"); }, true},
    {"cut inside the last entry", [](const std::string& a) { return cut_in_data(a, "z"); }},
    {"several data bytes flipped",
     [](const std::string& a) {
         std::string out = a;
         for (std::size_t i = 0; i < 30; ++i) out = flip_data(out, "a1", 20 + 13 * i);
         return flip_data(out, "z", 5);
     }},
};

INSTANTIATE_TEST_SUITE_P(Damage, DamagedArchive, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace

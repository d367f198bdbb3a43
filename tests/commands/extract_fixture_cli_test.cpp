// x, t and p over every fixture archive, checked against the manifest: bytes,
// modes, times, owners, links, refused names, unknown methods, CRC errors.
#include "harness.h"
#include "json.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using kiv_test::in_dir;
using kiv_test::Json;
using kiv_test::RunOptions;
using kiv_test::TempDir;

const Json& archive_by_id(const std::string& id) {
    for (const Json& archive : kiv_test::manifest()["archives"].array)
        if (archive["id"].as_string() == id) return archive;
    throw std::runtime_error("no archive " + id);
}

std::vector<std::string> archive_ids() {
    std::vector<std::string> ids;
    for (const Json& archive : kiv_test::manifest()["archives"].array)
        ids.push_back(archive["id"].as_string());
    return ids;
}

std::string archive_path(const Json& archive) {
    return kiv_test::fixture(archive["file"].as_string());
}

bool carries_unix_attributes(const Json& entry) {
    const auto os = entry["os_id"].as_int();
    return os == 'U' || os == 'K' || os == 'X';
}

bool has_dotdot_component(const std::string& path) {
    return path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

bool is_written(const Json& entry) {
    return !entry["refused"].as_bool() && !entry["unknown_method"].as_bool();
}

// With `i` the name keeps only its last component, which is examined anew.
bool is_written_without_directories(const Json& entry) {
    return !entry["unknown_method"].as_bool() &&
           !has_dotdot_component(kiv_test::from_hex(entry["path_i_hex"].as_string()));
}

std::vector<std::string> directory_listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::string expected_bytes(const Json& entry) {
    return kiv_test::read_file(kiv_test::fixture(entry["expected"].as_string()));
}

std::string hex_path(const Json& entry, const char* key) {
    return kiv_test::from_hex(entry[key].as_string());
}

// Compares file contents without printing megabytes on a mismatch.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", first difference at offset " << i;
}

// The line kiv's error routine prints for `what` and `subject`.
std::string error_line(const std::string& what, const std::string& subject) {
    return "Kiv: Error: " + what + " " + subject + "\n";
}

// Checks what `x` (or `xi` when `ignore_directory`) left in `root` for every
// entry of `archive`; entries written later to the same path win.
void check_extracted(const Json& archive, const std::string& root, bool ignore_directory) {
    std::map<std::string, const Json*> last_at;
    for (const Json& entry : archive["entries"].array) {
        if (!(ignore_directory ? is_written_without_directories(entry) : is_written(entry)))
            continue;
        const std::string kind = entry["kind"].as_string();
        if (ignore_directory && kind != "file") continue;
        last_at[hex_path(entry, ignore_directory ? "path_i_hex" : "path_hex")] = &entry;
    }
    const bool root_user = getuid() == 0;
    for (const auto& [relative, entry_pointer] : last_at) {
        const Json& entry = *entry_pointer;
        SCOPED_TRACE("entry " + entry["name"].as_string());
        const std::string kind = entry["kind"].as_string();
        const std::string path =
            root + "/" + (kind == "symlink" ? hex_path(entry, "link_path_hex") : relative);
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
        const unsigned stored_mode = static_cast<unsigned>(entry["mode"].as_int()) & 07777;
        if (kind == "symlink") {
            ASSERT_TRUE(S_ISLNK(status.st_mode));
            std::string target(4096, '\0');
            const ssize_t n = readlink(path.c_str(), target.data(), target.size());
            ASSERT_GE(n, 0);
            target.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(target, hex_path(entry, "link_target_hex"));
        } else if (kind == "dir") {
            ASSERT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_mtime, entry["unix_stamp"].as_int());
            if (carries_unix_attributes(entry)) {
                EXPECT_EQ(status.st_mode & 07777, stored_mode);
            }
        } else {
            ASSERT_TRUE(S_ISREG(status.st_mode));
            if (entry["exact"].as_bool()) {
                EXPECT_TRUE(same_bytes(kiv_test::read_file(path), expected_bytes(entry)));
            }
            EXPECT_EQ(status.st_mtime, entry["unix_stamp"].as_int());
            const unsigned created_mode = 0644; // 0666 under umask 022
            EXPECT_EQ(status.st_mode & 07777,
                      carries_unix_attributes(entry) ? stored_mode : created_mode);
        }
        if (root_user && carries_unix_attributes(entry)) {
            EXPECT_EQ(status.st_uid, static_cast<uid_t>(entry["uid"].as_int()));
            EXPECT_EQ(status.st_gid, static_cast<gid_t>(entry["gid"].as_int()));
        }
    }
}

void check_reports(const Json& archive, const std::string& err, const std::string& prefix) {
    for (const Json& hex : archive["crc_errors"].array)
        EXPECT_NE(err.find(error_line("CRC error", prefix + kiv_test::from_hex(hex.as_string()))),
                  std::string::npos)
            << err;
    for (const Json& hex : archive["unknown_methods"].array)
        EXPECT_NE(err.find(error_line("Unknown method skiped ...",
                                      prefix + kiv_test::from_hex(hex.as_string()))),
                  std::string::npos)
            << err;
    for (const Json& warning : archive["warnings"].array)
        EXPECT_NE(err.find(warning.as_string()), std::string::npos) << err;
    if (!archive["error"].is_null()) {
        EXPECT_NE(err.find(archive["error"]["message"].as_string()), std::string::npos) << err;
    }
}

// The status of a walk over the whole archive: the manifest's fatal status,
// else 2 when an entry fails its CRC check, has an unknown method or (unless
// the stored directories are ignored, which leaves no ".." to refuse) is
// refused; 0 otherwise.
int expected_status(const Json& archive, bool keeps_directories = true) {
    if (!archive["error"].is_null()) return static_cast<int>(archive["error"]["status"].as_int());
    if (!archive["crc_errors"].array.empty()) return 2;
    for (const Json& entry : archive["entries"].array)
        if (entry["unknown_method"].as_bool() || (keeps_directories && entry["refused"].as_bool()))
            return 2;
    return 0;
}

class FixtureArchive : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { umask(022); }
};

TEST_P(FixtureArchive, ExtractsAsTheManifestSays) {
    const Json& archive = archive_by_id(GetParam());
    TempDir dir;
    const auto result = kiv_test::run_kiv({"x", archive_path(archive)}, in_dir(dir.path()));
    EXPECT_EQ(result.status, expected_status(archive)) << result.err;
    check_extracted(archive, dir.path(), false);
    check_reports(archive, result.err, "");
    for (const Json& entry : archive["entries"].array) {
        if (!entry["refused"].as_bool()) continue;
        const std::string path = hex_path(entry, "path_hex");
        EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
    }
}

// With i several names may come down to one last component: f lets the last
// one written win, as the check expects.
TEST_P(FixtureArchive, ExtractsIntoDirectoryWithoutStoredDirectories) {
    const Json& archive = archive_by_id(GetParam());
    TempDir dir;
    const auto result = kiv_test::run_kiv({"xifw=out", archive_path(archive)}, in_dir(dir.path()));
    EXPECT_EQ(result.status, expected_status(archive, false)) << result.err;
    check_extracted(archive, dir / "out", true);
    check_reports(archive, result.err, "out/");
    // Nothing but the extraction directory appears beside it, and nothing but
    // files in it: directory and link entries make nothing under i.
    for (const std::string& name : directory_listing(dir.path())) EXPECT_EQ(name, "out");
    for (const std::string& name : directory_listing(dir / "out")) {
        struct stat status;
        ASSERT_EQ(lstat((dir / "out/" + name).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    }
}

TEST_P(FixtureArchive, TestWritesNothingAndFlagsDamage) {
    const Json& archive = archive_by_id(GetParam());
    TempDir dir;
    const auto result = kiv_test::run_kiv({"tq", archive_path(archive)}, in_dir(dir.path()));
    // The test also says when the archive stops without its end mark.
    std::int64_t end = archive["start"].as_int();
    for (const Json& entry : archive["entries"].array)
        end = std::max(end, entry["offset"].as_int() + entry["length"].as_int());
    const bool cut_short = archive["error"].is_null() && end == archive["size"].as_int();
    EXPECT_EQ(result.status, cut_short ? 2 : expected_status(archive)) << result.err;
    EXPECT_EQ(result.err.find("No end mark, the archive may be cut short:") != std::string::npos,
              cut_short)
        << result.err;
    EXPECT_TRUE(directory_listing(dir.path()).empty());
    check_reports(archive, result.err, "");
    // The progress line shows for every tested file although q was given.
    for (const Json& entry : archive["entries"].array) {
        if (entry["kind"].as_string() != "file" || !is_written(entry)) continue;
        EXPECT_NE(result.out.find(hex_path(entry, "path_hex") + "\t- Tested  "), std::string::npos)
            << result.out;
    }
}

TEST_P(FixtureArchive, PrintFramesEveryFile) {
    const Json& archive = archive_by_id(GetParam());
    // Damaged data are unpredictable: the output must begin with everything
    // before the first such entry and end with everything after the last.
    std::string before, after;
    bool damaged_seen = false;
    for (const Json& entry : archive["entries"].array) {
        if (entry["kind"].as_string() != "file" || !is_written(entry)) continue;
        std::string& part = damaged_seen ? after : before;
        part += "::::::::\n" + hex_path(entry, "path_hex") + "\n::::::::\n";
        if (entry["exact"].as_bool()) {
            part += expected_bytes(entry);
        } else {
            damaged_seen = true;
            after.clear();
        }
    }
    TempDir dir;
    const auto result = kiv_test::run_kiv({"p", archive_path(archive)}, in_dir(dir.path()));
    EXPECT_EQ(result.status, expected_status(archive)) << result.err;
    if (!damaged_seen) {
        EXPECT_TRUE(same_bytes(result.out, before));
    } else {
        ASSERT_GE(result.out.size(), before.size() + after.size());
        EXPECT_TRUE(same_bytes(result.out.substr(0, before.size()), before));
        EXPECT_TRUE(same_bytes(result.out.substr(result.out.size() - after.size()), after));
    }
    EXPECT_TRUE(directory_listing(dir.path()).empty()); // no directories, no links
}

INSTANTIATE_TEST_SUITE_P(Manifest, FixtureArchive, ::testing::ValuesIn(archive_ids()),
                         [](const auto& info) { return info.param; });

TEST(ExtractText, ConversionVariantsMatchTheManifest) {
    const Json& archive = archive_by_id("text");
    for (const char* variant : {"t", "e"}) {
        SCOPED_TRACE(variant);
        TempDir dir;
        const auto result = kiv_test::run_kiv({std::string("x") + variant, archive_path(archive)},
                                              in_dir(dir.path()));
        EXPECT_EQ(result.status, 0) << result.err;
        for (const Json& entry : archive["entries"].array) {
            SCOPED_TRACE(entry["name"].as_string());
            EXPECT_TRUE(same_bytes(kiv_test::read_file(dir / hex_path(entry, "path_hex")),
                                   kiv_test::read_file(kiv_test::fixture(
                                       entry["variants"][variant]["expected"].as_string()))));
        }
    }
}

TEST(ExtractStdin, PipeKeepsItsPlaceOverEntriesLeftUnread) {
    // An unknown method, refused names and a file kept by the non-terminal
    // answer No all leave data unread in the pipe.
    for (const std::string id : {"unknown_method", "safety", "unix", "damaged"}) {
        SCOPED_TRACE(id);
        const Json& archive = archive_by_id(id);
        TempDir dir;
        RunOptions options = in_dir(dir / "out");
        options.input = kiv_test::read_file(archive_path(archive));
        mkdir(options.cwd.c_str(), 0755);
        const auto result = kiv_test::run_kiv({"x", "-"}, options);
        EXPECT_EQ(result.status, expected_status(archive)) << result.err;
        check_extracted(archive, options.cwd, false);
        check_reports(archive, result.err, "");
    }
}

TEST(ExtractStdin, ExistingFileKeptAndLaterEntriesStillExtracted) {
    const Json& archive = archive_by_id("unknown_method");
    TempDir dir;
    kiv_test::write_file(dir / "before.txt", "mine");
    RunOptions options = in_dir(dir.path());
    options.input = kiv_test::read_file(archive_path(archive));
    const auto result = kiv_test::run_kiv({"x", "-"}, options);
    EXPECT_EQ(result.status, 2) << result.err; // the unknown method
    EXPECT_EQ(kiv_test::read_file(dir / "before.txt"), "mine");
    EXPECT_EQ(
        kiv_test::read_file(dir / "after.txt"),
        kiv_test::read_file(kiv_test::fixture(archive["entries"][2]["expected"].as_string())));
}

TEST(ExtractStdin, SelectedOperandsFromPipe) {
    const Json& archive = archive_by_id("unix");
    TempDir dir;
    RunOptions options = in_dir(dir.path());
    options.input = kiv_test::read_file(archive_path(archive));
    const auto result = kiv_test::run_kiv({"x", "-", "later/*", "nostamp.txt"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(kiv_test::file_exists(dir / "later/file.txt"));
    EXPECT_TRUE(kiv_test::file_exists(dir / "nostamp.txt"));
    EXPECT_FALSE(kiv_test::file_exists(dir / "docs"));
}

TEST(ExtractPrint, QuietPrintsTheBareData) {
    const Json& archive = archive_by_id("unix");
    std::string expected;
    for (const Json& entry : archive["entries"].array)
        if (entry["kind"].as_string() == "file") expected += expected_bytes(entry);
    TempDir dir;
    const auto result = kiv_test::run_kiv({"pq", archive_path(archive)}, in_dir(dir.path()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(same_bytes(result.out, expected));
}

} // namespace

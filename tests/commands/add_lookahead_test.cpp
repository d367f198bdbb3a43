// The lookahead of the adding walk: the regular files with data, in the
// order the walk meets them, as lstat saw them; nothing printed, nothing
// opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/add_lookahead.h"
#include "common/cleanup.h"
#include "harness.h"

namespace {

using kiv_test::TempDir;
using kiv_test::write_file;

std::vector<std::string> predicted(kiv::AddLookahead& lookahead) {
    std::vector<std::string> names;
    const int before = open("/dev/null", O_RDONLY);
    close(before);
    while (auto file = lookahead.next()) {
        struct stat status;
        EXPECT_EQ(lstat(file->name.c_str(), &status), 0);
        EXPECT_EQ(status.st_ino, file->status.st_ino) << file->name;
        names.push_back(file->name);
        // No descriptor is held for what was predicted.
        const int now = open("/dev/null", O_RDONLY);
        close(now);
        EXPECT_EQ(now, before) << file->name;
    }
    return names;
}

TEST(AddLookahead, RegularFilesWithDataInWalkOrderAndNothingElse) {
    kiv::reset_cleanup_registry();
    TempDir dir;
    const std::string t = dir / "t";
    mkdir(t.c_str(), 0755);
    mkdir((t + "/b").c_str(), 0755);
    mkdir((t + "/b/c").c_str(), 0755);
    write_file(t + "/a", "a");
    write_file(t + "/b/c/deep", "deep");
    write_file(t + "/b/x", "x");
    write_file(t + "/b/empty", "");
    write_file(t + "/z", "z");
    write_file(dir / "single", "s");
    ASSERT_EQ(symlink("a", (t + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((t + "/pipe").c_str(), 0644), 0);

    const std::vector<std::string> operands = {t, dir / "missing", dir / "single"};
    testing::internal::CaptureStderr();
    kiv::AddLookahead lookahead(operands);
    errno = 0;
    const auto names = predicted(lookahead);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names, (std::vector<std::string>{t + "/a", t + "/b/c/deep", t + "/b/x", t + "/z",
                                               dir / "single"}));

    // An update leaves out files whose entry is not older.
    struct stat status;
    ASSERT_EQ(stat((t + "/b/x").c_str(), &status), 0);
    // The old entries go by their stored names, without the leading '/'.
    const std::string stored = t.substr(t.find_first_not_of('/'));
    std::map<std::string, long long> stamps = {{stored + "/a", status.st_mtime - 1},
                                               {stored + "/b/x", status.st_mtime},
                                               {stored + "/z", status.st_mtime + 100}};
    kiv::AddLookahead update(operands, false, stamps, true);
    EXPECT_EQ(predicted(update),
              (std::vector<std::string>{t + "/a", t + "/b/c/deep", dir / "single"}));
}

} // namespace

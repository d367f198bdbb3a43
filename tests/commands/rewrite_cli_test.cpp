// Rewriting an archive whose entry claims more bytes than the archive holds:
// every rewriting command ends with the read error and leaves the archive as
// it was, with no temporary file and no backup.
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>
#include <vector>

namespace {

using kiv_test::copy_fixture;
using kiv_test::count_of;
using kiv_test::names_in;
using kiv_test::read_file;
using kiv_test::run_kiv;
using kiv_test::TempDir;
using kiv_test::write_file;

// One level-0 entry "f.txt" whose packed size, 0x7FFFFFD7, makes the entry
// 2^31 bytes long with its 41 header bytes: one past what 32 bits hold.
// The second archive also has a wrong header checksum, which must be warned
// about once per reading, not without end.
TEST(RewriteCli, EntryLongerThanTheArchiveIsFatal) {
    const std::vector<std::vector<std::string>> commands = {
        {"d", "nosuch.txt"}, {"a", "g.txt"}, {"u", "g.txt"}, {"m", "g.txt"}, {"a2", "g.txt"}};
    for (const char* fixture :
         {"archives/huge_packed_size.lzh", "archives/huge_packed_size_bad_sum.lzh"}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(fixture) + " " + command[0]);
            TempDir dir;
            const std::string path = copy_fixture(fixture, dir.path());
            const std::string name = path.substr(path.rfind('/') + 1);
            const std::string original = read_file(path);
            write_file(dir / "g.txt", "g\n");
            kiv_test::RunOptions options;
            options.cwd = dir.path();
            const auto result = run_kiv({command[0], name, command[1]}, options);
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("Kiv: Fatal error: file read error"), std::string::npos)
                << result.err;
            EXPECT_LE(count_of(result.err, "Checksum error"), 1u) << result.err.substr(0, 400);
            EXPECT_EQ(read_file(path), original);
            // No temporary file, no backup, and m removed nothing.
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{name, "g.txt"}));
        }
    }
}

} // namespace

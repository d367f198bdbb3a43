// u without operands takes its names from the archive: each is reached as
// extraction reaches it, so a link that an entry of the archive put in the
// way never leads the update outside the current directory.
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kiv_test::build_archive;
using kiv_test::file_entry;
using kiv_test::in_dir;
using kiv_test::link_entry;
using kiv_test::run_kiv;
using kiv_test::RunResult;
using kiv_test::TempDir;

TEST(UpdateSafety, ANameBehindALinkFromTheArchiveIsRefused) {
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    kiv_test::write_file(outside + "/id_rsa", "PRIVATE KEY");
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    kiv_test::write_file(
        work + "/evil.lzh",
        build_archive({link_entry("lnk|" + outside), file_entry("lnk/id_rsa", "old", 0100644, 1000),
                       file_entry("plain", "old", 0100644, 1000)}));
    // Extraction makes the link and refuses the entry behind it.
    const RunResult extracted = run_kiv({"xq", "evil.lzh"}, in_dir(work));
    EXPECT_NE(extracted.err.find("Refused (symbolic link in path) : lnk/id_rsa"), std::string::npos)
        << extracted.err;
    struct stat link {};
    ASSERT_EQ(lstat((work + "/lnk").c_str(), &link), 0);
    ASSERT_TRUE(S_ISLNK(link.st_mode));
    kiv_test::write_file(work + "/plain", "new");

    const RunResult updated = run_kiv({"uq", "evil.lzh"}, in_dir(work));
    EXPECT_EQ(updated.err, "Kiv: Error: Refused (symbolic link in path) : lnk/id_rsa\n");
    const RunResult printed = run_kiv({"pq", "evil.lzh"}, in_dir(work));
    EXPECT_EQ(printed.out.find("PRIVATE KEY"), std::string::npos) << printed.out;
    // The rest is updated as usual.
    EXPECT_NE(printed.out.find("new"), std::string::npos) << printed.out;
}

} // namespace

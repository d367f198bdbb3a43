// Rewriting commands run in-process, as a host that runs several commands in
// one process does: a run must not carry names over from an earlier run, and
// a fatal error must leave no stream open.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands/add.h"
#include "commands/delete.h"
#include "common/cleanup.h"
#include "common/crc.h"
#include "common/error.h"
#include "common/messages.h"
#include "format/header.h"
#include "harness.h"

namespace {

using kiv_test::names_in;
using kiv_test::read_file;
using kiv_test::write_file;

std::size_t open_descriptors() {
    return names_in("/proc/self/fd").size();
}

// Names of the entries of the archive at `path`, in order.
std::vector<std::string> entry_names(const std::string& path) {
    std::vector<std::string> names;
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) return names;
    kiv::EntryHeader header{};
    while (kiv::get_header(stream, &header, false)) {
        names.push_back(header.name);
        std::fseek(stream, header.packed_size, SEEK_CUR);
    }
    std::fclose(stream);
    return names;
}

class RewriteRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        previous_directory = here;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        kiv::make_crctable();
    }
    void TearDown() override {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        kiv::reset_cleanup_registry();
        EXPECT_EQ(chdir(previous_directory.c_str()), 0);
    }

    // Runs `command` on arc.lzh with `operands` as the command line would
    // set it up; true when it ended with a fatal error (undone as kiv does).
    bool run(int command, std::vector<std::string> operands) {
        kiv::reset_cleanup_registry();
        kiv::Settings settings;
        settings.quiet = 1;
        settings.cmd = command;
        std::strcpy(archive_buffer, "arc.lzh");
        kiv::ArchiveNames names(archive_buffer);
        try {
            command == kiv::CMD_ADD ? kiv::cmd_add(settings, names, operands)
                                    : kiv::cmd_delete(settings, names, operands);
        } catch (const kiv::FatalError&) {
            kiv::undo_at_fatal();
            return true;
        }
        return false;
    }

    kiv_test::TempDir dir;
    std::string previous_directory;
    char archive_buffer[16] = {};
};

// The second add meets the first run's entry in the old archive; it is not
// one this run wrote and must be carried over.
TEST_F(RewriteRunTest, SecondAddKeepsTheEntriesOfTheFirst) {
    write_file(dir / "x", "first file\n");
    write_file(dir / "y", "second file\n");
    ASSERT_FALSE(run(kiv::CMD_ADD, {"x"}));
    ASSERT_FALSE(run(kiv::CMD_ADD, {"y"}));
    EXPECT_EQ(entry_names(dir / "arc.lzh"), (std::vector<std::string>{"x", "y"}));
}

// An entry that claims more bytes than the archive holds: the add and the
// delete end with the read error, closing the old archive and the file being
// added, and leave the archive as it was with nothing beside it.
TEST_F(RewriteRunTest, FatalErrorLeavesNoStreamOpen) {
    const std::string original = read_file(kiv_test::fixture("archives/huge_packed_size.lzh"));
    write_file(dir / "g.txt", "g\n");
    for (const int command : {kiv::CMD_ADD, kiv::CMD_DELETE}) {
        SCOPED_TRACE(command);
        write_file(dir / "arc.lzh", original);
        const std::size_t before = open_descriptors();
        EXPECT_TRUE(run(command, {"g.txt"}));
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_EQ(read_file(dir / "arc.lzh"), original);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"arc.lzh", "g.txt"}));
    }
}

} // namespace

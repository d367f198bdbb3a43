// Entry names come from the archive, so they may hold escape sequences,
// carriage returns or a line that poses as a message. On a terminal each
// control byte of a name shows as '?'; to pipes and files the bytes go as
// they are.
#include "extract_archive_builder.h"
#include "harness.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kiv_test::run_on_terminal;
using kiv_test::TerminalRun;
using namespace std::string_literals;
using kiv_test::build_archive;
using kiv_test::file_entry;
using kiv_test::TempDir;

const std::string escape_name = "esc\x1b[2Jclear.txt";
const std::string fake_line_name = "cr\rKiv: Fatal error: fake.txt";
const std::string delete_name = "del\x7f.txt";
const std::string utf8_name = "utf8-\xe3\x81\x82.txt";
const std::string sjis_name = "sjis-\x82\xa0\x83\x41.txt";
const std::string refused_name = "../\x1b]0;title\x07up.txt";

std::string names_archive() {
    return build_archive({file_entry(escape_name, "1"), file_entry(fake_line_name, "2"),
                          file_entry(delete_name, "3"), file_entry(utf8_name, "4"),
                          file_entry(sjis_name, "5"), file_entry(refused_name, "6")});
}

bool shows(const std::string& screen, const std::string& text) {
    return screen.find(text) != std::string::npos;
}

// No byte of a name may reach the terminal as a control byte: the only ones
// on the screen are kiv's own line ends and progress returns.
void expect_no_name_controls(const std::string& screen) {
    for (const char c : {'\x1b', '\x07', '\x7f'}) EXPECT_FALSE(shows(screen, std::string(1, c)));
    EXPECT_FALSE(shows(screen, "\rKiv: Fatal error: fake")) << screen;
}

TEST(TerminalNames, ControlBytesShowAsQuestionMarks) {
    TempDir dir;
    kiv_test::write_file(dir / "arc.lzh", names_archive());
    const struct {
        const char* command;
        int status; // the ".." name is refused where entries are decoded
    } cases[] = {{"l", 0}, {"v", 0}, {"t", 2}, {"x", 2}, {"xn", 2}, {"p", 2}};
    for (const auto& [command, status] : cases) {
        SCOPED_TRACE(command);
        TempDir work;
        const TerminalRun run = run_on_terminal({command, dir / "arc.lzh"}, work.path());
        EXPECT_EQ(run.status, status) << run.screen;
        expect_no_name_controls(run.screen);
        EXPECT_TRUE(shows(run.screen, "esc?[2Jclear.txt")) << run.screen;
        EXPECT_TRUE(shows(run.screen, "cr?Kiv: Fatal error: fake.txt")) << run.screen;
        EXPECT_TRUE(shows(run.screen, "del?.txt")) << run.screen;
        // Bytes of other character sets stay as they are.
        EXPECT_TRUE(shows(run.screen, utf8_name)) << run.screen;
        EXPECT_TRUE(shows(run.screen, sjis_name)) << run.screen;
    }
}

TEST(TerminalNames, MessagesShowTheNameSafelyToo) {
    TempDir dir;
    kiv_test::write_file(dir / "arc.lzh", names_archive());
    const TerminalRun run = run_on_terminal({"xq", dir / "arc.lzh"}, dir.path());
    EXPECT_EQ(run.status, 2) << run.screen;
    EXPECT_TRUE(shows(run.screen, "Kiv: Error: Refused (\"..\" in path) : ../?]0;title?up.txt"))
        << run.screen;
    expect_no_name_controls(run.screen);
}

TEST(TerminalNames, PipesGetTheBytesUnchanged) {
    TempDir dir;
    kiv_test::write_file(dir / "arc.lzh", names_archive());
    kiv_test::RunOptions options;
    options.cwd = dir.path();
    options.stdin_null = true;
    const auto list = kiv_test::run_kiv({"lq", "arc.lzh"}, options);
    for (const std::string& name : {escape_name, fake_line_name, delete_name, utf8_name, sjis_name})
        EXPECT_TRUE(shows(list.out, " " + name + "\n")) << list.out;
    const auto extract = kiv_test::run_kiv({"x", "arc.lzh"}, options);
    EXPECT_TRUE(shows(extract.out, "\r" + escape_name + "\t- Melted")) << extract.out;
    EXPECT_TRUE(shows(extract.err, "Kiv: Error: Refused (\"..\" in path) : " + refused_name + "\n"))
        << extract.err;
    EXPECT_TRUE(kiv_test::file_exists(dir / escape_name));
}

} // namespace

// Entry names come from the archive, so they may hold escape sequences,
// carriage returns or a line that poses as a message. On a terminal each
// control byte of a name shows as '?'; to pipes and files the bytes go as
// they are.
#include "extract_archive_builder.h"
#include "harness.h"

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

using namespace std::string_literals;
using kiv_test::build_archive;
using kiv_test::file_entry;
using kiv_test::TempDir;

struct TerminalRun {
    int status = -1;
    std::string screen; // standard output and standard error, as the terminal got them
};

// Runs kiv with `args` in `cwd` with all three standard streams on a new
// pseudo-terminal, and collects what it wrote until it ends.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& cwd) {
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave_name = ptsname(master);

    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        setenv("TZ", "UTC", 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KIV_BINARY));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(KIV_BINARY, argv.data());
        _exit(127);
    }
    for (;;) {
        pollfd watch{master, POLLIN, 0};
        if (poll(&watch, 1, 20000) <= 0) break; // a run that hangs fails below
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break; // EIO: the terminal's last user has gone
        run.screen.append(buffer, static_cast<std::size_t>(n));
    }
    kill(pid, SIGKILL); // a no-op when it has ended
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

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

/*
 * Runs the program in a child process whose three standard streams are a new pseudo-terminal,
 * while the parent plays the user at the other end. The parent alternates between reading output
 * and typing answers until the terminal closes or stays silent too long, then reaps the child and
 * turns its end into a status.
 */
#include "terminal.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace kiv_test {

TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                            const std::string& question, const std::vector<std::string>& answers,
                            const char* threads) {
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // With no terminal to be had, the caller gets the default status of -1 and an empty screen.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave_name = ptsname(master);

    const pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so the one opened next can take that place.
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        setenv("TZ", "UTC", 1);
        if (threads != nullptr) setenv("KIV_THREADS", threads, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KIV_BINARY));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(KIV_BINARY, argv.data());
        _exit(127);
    }

    std::size_t typed = 0;
    for (;;) {
        pollfd watch{master, POLLIN, 0};
        if (poll(&watch, 1, 20000) <= 0) break; // waiting for an answer it does not get
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break; // EIO: the terminal's last user has gone
        run.screen.append(buffer, static_cast<std::size_t>(n));
        // Counted over the whole screen, since a question may arrive split between two reads.
        if (!question.empty()) run.questions = static_cast<int>(count_of(run.screen, question));
        while (typed < answers.size() && typed < static_cast<std::size_t>(run.questions)) {
            const std::string& answer = answers[typed++];
            if (write(master, answer.data(), answer.size()) < 0) break;
        }
    }
    kill(pid, SIGKILL); // a no-op when it has ended
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    // A child stopped by the SIGKILL above gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

} // namespace kiv_test

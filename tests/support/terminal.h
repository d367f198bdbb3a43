// Running the built kiv on a pseudo-terminal, for what kiv does only when
// its streams are a terminal: the questions it asks and the names it shows.
#pragma once

#include <string>
#include <vector>

namespace kiv_test {

struct TerminalRun {
    int status = -1;
    std::string screen; // standard output and standard error, as the terminal got them
    int questions = 0;  // how often `question` showed
};

// Runs KIV_BINARY with `args` in `cwd` with all three standard streams on a
// new pseudo-terminal (KIV_THREADS set to `threads` when not null), and
// collects what it wrote until it ends. The n-th of `answers` is typed once
// `question` has shown n times. Extra questions get no answer, so a missing
// answer shows as a run that never ends rather than a wrong pass; a silence
// of 20 s ends the run, which the test then sees as a failure.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                            const std::string& question = "",
                            const std::vector<std::string>& answers = {},
                            const char* threads = nullptr);

} // namespace kiv_test

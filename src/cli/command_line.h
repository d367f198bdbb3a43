// The program's entry: parses the command line into the option flags and
// operands, then runs exactly one command.
#pragma once

#include <cstdio>
#include <functional>

namespace kiv {

// Everything `main` does; returns the exit status of the command's run (0,
// or 2 when something selected or named was not handled; see RunStatus), or
// the status of a fatal error or an exit request (see run_to_end).
int kiv_main(int argc, char** argv);

// Runs `body` as kiv_main runs a command, the one place where the ends
// thrown below are caught: a FatalError is reported through report_fatal, an
// ExitRequest undoes what is registered; either gives its status. 0 when
// `body` returns.
int run_to_end(const std::function<void()>& body);

// The steps of kiv_main before the sort: defaults, a private copy of the
// arguments, the command word, the archive name and the operands (from the
// arguments or from standard input). Throws ExitRequest{1} after the usage,
// the version line and option errors, ExitRequest{0} after --help or -h.
// Returns the number of names from standard input that were refused.
int parse_command_line(int argc, char** argv);
// Sets `cmd` and the option flags from a command word; a leading '-' is
// skipped. `extract_directory` may point into `word`, which must outlive the
// run. Throws ExitRequest{1} on a bad command or option letter.
void parse_command_word(char* word);
// Reads operand names, one a line, from `input` into cmd_filec/cmd_filev (built
// in xfilev). Lines longer than 255 characters arrive as several names; empty
// lines are skipped. A line holding a NUL byte is refused with an error that
// gives its line number; returns the number of lines refused.
int read_filenames(std::FILE* input);
// Flushes standard output and checks it for a write error (closing it when
// it carried a "-" archive): a failure is fatal, "write error on standard
// output" with the system's reason.
void finish_standard_output();

[[noreturn]] void print_tiny_usage_and_exit();
// The usage text on standard output, for --help and -h.
void print_help();
void print_version();

} // namespace kiv

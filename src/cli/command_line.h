// The program's entry: parses the command line into the option flags and
// operands, then runs exactly one command.
#pragma once

#include <cstdio>

namespace kiv {

// Everything `main` does; returns the exit status of the command's run (0,
// or 2 when something selected or named was not handled; see RunStatus).
int kiv_main(int argc, char** argv);

// The steps of kiv_main before the sort: defaults, a private copy of the
// arguments, the command word, the archive name and the operands (from the
// arguments or from standard input). Ends the process with status 1 for the
// usage, the version line and option errors, with 0 after --help or -h.
// Returns the number of names from standard input that were refused.
int parse_command_line(int argc, char** argv);
// Sets `cmd` and the option flags from a command word; a leading '-' is
// skipped. `extract_directory` may point into `word`, which must outlive the
// run. Ends the process with status 1 on a bad command or option letter.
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

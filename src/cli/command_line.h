// The cli layer, the top of kiv: parses the command line into Settings and
// operands, runs exactly one command, and is the one place where a fatal
// error is printed, undone and turned into the exit status.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/settings.h"

namespace kiv {

// Everything `main` does; returns the exit status of the command's run (0,
// or 2 when something selected or named was not handled; see RunStatus), or
// the status of a fatal error or an exit request (see run_to_end).
int kiv_main(int argc, char** argv);

// Runs `body` as kiv_main runs a command, the one place where the ends
// thrown below are caught: a FatalError is reported through report_fatal, an
// ExitRequest undoes what is registered; either gives its status. A
// std::bad_alloc is reported and undone as the allocators' "Not enough
// memory". 0 when `body` returns.
int run_to_end(const std::function<void()>& body);

// The parsed command line: the settings, read-only from here on, and the
// operands. `archive_name` and the settings' `extract_directory` point into
// the command line's own copy of the arguments, held here and never changed
// after parsing. Move-only, so that those pointers stay with their strings.
struct CommandLine {
    CommandLine() = default;
    CommandLine(CommandLine&&) = default;
    CommandLine& operator=(CommandLine&&) = default;
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    Settings settings;
    std::vector<std::string> arguments;
    char* archive_name = nullptr;
    // The file operands, from the arguments or read from standard input.
    std::vector<std::string> files;
    int refused_names = 0; // lines of standard input refused (NUL bytes)
};

// The steps of kiv_main before the sort: a private copy of the arguments,
// the long options, the command word, the archive name and the operands (from
// the arguments or from standard input). Arguments that begin with "--" before
// the command word are long options, up to a "--" that ends them; the rest is
// read as without them. Throws ExitRequest{1} after the usage, the version
// line and option errors (an empty w= among them), ExitRequest{0} after
// --help or -h.
CommandLine parse_command_line(int argc, char** argv);
// Sets the command and the option flags in `settings` from a command word; a
// leading '-' is skipped. `extract_directory` may point into `word`, which
// must outlive the run. Throws ExitRequest{1} on a bad command or option
// letter.
void parse_command_word(char* word, Settings& settings);
// Reads operand names, one a line, from `input`. Lines longer than 255
// characters arrive as several names; empty lines are skipped. A line
// holding a NUL byte is refused with an error that gives its line number;
// `refused_lines`, when given, receives the number of lines refused.
std::vector<std::string> read_filenames(std::FILE* input, int* refused_lines = nullptr);
// Reads operand names ended by NUL bytes (--null, for find -print0): a name
// may hold any other byte, newlines and blanks among them, and has no length
// limit here; empty names are skipped and the last name needs no NUL.
std::vector<std::string> read_null_separated_names(std::FILE* input);
// Sets what one long option asks for in `settings`; `argument` begins with
// "--" and is not "--" alone. Prints the version line (status 1) or the help
// (status 0) and ends for --version and --help; a misspelt option, a missing
// or empty value and a bad thread count are refused with a one-line error,
// status 1 (all as ExitRequest).
void parse_long_option(const char* argument, Settings& settings);
// Flushes standard output and checks it for a write error (closing it when
// it carried a "-" archive): a failure is fatal, "write error on standard
// output" with the system's reason.
void finish_standard_output(bool archive_written_there);

[[noreturn]] void print_tiny_usage_and_exit();
// The usage text on standard output, for --help and -h.
void print_help();
void print_version();

} // namespace kiv

// The cli layer, the top of kiv: parses the command line into Settings and
// operands, runs exactly one command, and is the one place where a fatal
// error is printed, undone and turned into the exit status.
#pragma once

#include <cstdio>
#include <functional>

#include "common/settings.h"

namespace kiv {

// Everything `main` does; returns 0 once the command returns, and the
// status of a fatal error or an exit request (see run_to_end).
int kiv_main(int argc, char** argv);

// Runs `body` as kiv_main runs a command, the one place where the ends
// thrown below are caught: a FatalError is reported through report_fatal, an
// ExitRequest undoes what is registered; either gives its status. 0 when
// `body` returns.
int run_to_end(const std::function<void()>& body);

// The parsed command line: the settings, read-only from here on, and the
// operands. The strings point into the command line's own copy of the
// arguments (or of the names read from standard input), which lives until the
// next parse.
struct CommandLine {
    Settings settings;
    char* archive_name = nullptr;
    FileList files;
};

// The steps of kiv_main before the sort: a private copy of the arguments,
// the command word, the archive name and the operands (from the arguments or
// from standard input). Throws ExitRequest{1} after the usage, the version
// line and option errors.
CommandLine parse_command_line(int argc, char** argv);
// Sets the command and the option flags in `settings` from a command word; a
// leading '-' is skipped. `extract_directory` may point into `word`, which
// must outlive the run. Throws ExitRequest{1} on a bad command or option
// letter.
void parse_command_word(char* word, Settings& settings);
// Reads operand names, one a line, from `input`. Lines longer than 255
// characters arrive as several names; empty lines are skipped. The names stay
// owned by the command line until the next read.
FileList read_filenames(std::FILE* input);

[[noreturn]] void print_tiny_usage_and_exit();
void print_version();

} // namespace kiv

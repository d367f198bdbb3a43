// The program's entry: parses the command line into the option flags and
// operands, then runs exactly one command.
#pragma once

namespace kiv {

// Everything `main` does; returns 0 once the command returns.
int kiv_main(int argc, char** argv);

[[noreturn]] void print_tiny_usage_and_exit();
void print_version();

// Operand order: byte-wise, or folding lower case when generic_format is set.
int sort_by_ascii(const void* a, const void* b);
void sort_files();

} // namespace kiv

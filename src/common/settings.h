// The common layer (settings, messages, errors, clean-up state, CRC, ASCII
// case, wildcards), below every other; see src/README.md.
//
// What the command line asks for: the command and its option letters, made
// once by the parser and read-only after it, and the operands. A command
// receives both; what it changes while it runs (force after the answer All,
// quiet for an archive written to a pipe) is state of that run.
//
// Every default is written here and nowhere else.
#pragma once

#include <string>
#include <vector>

namespace kiv {

// The command: CMD_UNKNOWN before parsing, then one of the others.
enum : int { CMD_UNKNOWN = 0, CMD_EXTRACT = 1, CMD_ADD = 2, CMD_LIST = 3, CMD_DELETE = 4 };

struct Settings {
    int cmd = CMD_UNKNOWN;
    int quiet = 0;                           // q
    int quiet_mode = 0;                      // q0 / q1: style of the progress indicator
    int verbose = 0;                         // v
    int noexec = 0;                          // n
    int force = 0;                           // f, q
    int text_mode = 0;                       // t, e
    int euc_mode = 0;                        // e
    int generic_format = 0;                  // g
    int noconvertcase = 0;                   // g
    int ignore_directory = 0;                // i
    int verify_mode = 0;                     // command t
    int output_to_stdout = 0;                // command p
    int new_archive = 0;                     // command c
    const char* extract_directory = nullptr; // w; points into the copied arguments
    int update_if_newer = 0;                 // command u
    int delete_after_append = 0;             // command m, option d
    int header_level = 1;                    // 0, 1, 2, g, o
    int compress_method = 7;                 // o, z
    int verbose_listing = 0;                 // command v
    int get_filename_from_stdin = 0;         // no file operand, standard input not a terminal
    int prof = 0;                            // p: accepted, never consulted
    // Threads that add, test and extract (--threads=N, else KIV_THREADS;
    // common/thread_count.h, read once at start-up); 1 is the single-threaded
    // path.
    unsigned threads = 1;
    // The long options before the command word.
    // --exclude=PATTERN, in the order given: names left out while files are
    // gathered to add, and entries deselected (excluded_path).
    std::vector<std::string> exclude;
    int null_separated = 0; // --null: names on standard input (and --names output) end with NUL
    int names_only = 0;     // --names: l and v print the selected entries' names alone
};

// File operands: the names given after the archive name, or read from
// standard input. The strings are owned by the command line; a command that
// thins out or rearranges the list works on its own copy of this value.
struct FileList {
    int count = 0;
    char** names = nullptr;
};

} // namespace kiv

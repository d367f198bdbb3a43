// The common layer is below every other; src/README.md lists what it holds.
//
// What the command line asks for: the command and its option letters, made
// once by the parser and read-only after it. A command receives them with
// the operands (a list of strings of its own or a view of the parser's); what it changes while it
// runs (force after the answer All, quiet for an archive written to a pipe) is state of that run.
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
    bool quiet = false;                      // q
    int quiet_mode = 0;                      // q0 / q1: style of the progress indicator
    bool verbose = false;                    // v
    bool noexec = false;                     // n
    bool force = false;                      // f, q
    bool text_mode = false;                  // t, e
    bool euc_mode = false;                   // e
    bool generic_format = false;             // g
    bool noconvertcase = false;              // g
    bool ignore_directory = false;           // i
    bool verify_mode = false;                // command t
    bool output_to_stdout = false;           // command p
    bool new_archive = false;                // command c
    const char* extract_directory = nullptr; // w; points into the copied arguments
    bool update_if_newer = false;            // command u
    bool delete_after_append = false;        // command m, option d
    int header_level = 1;                    // 0, 1, 2, g, o
    int compress_method = 7;                 // o, z
    bool verbose_listing = false;            // command v
    bool get_filename_from_stdin = false;    // no file operand, standard input not a terminal
    bool prof = false;                       // p: accepted, never consulted
    // Threads that add, test and extract (--threads=N, else KIV_THREADS;
    // common/thread_count.h, read once at start-up); 1 is the single-threaded
    // path.
    unsigned threads = 1;
    // The long options before the command word.
    // --exclude=PATTERN, in the order given: names left out while files are
    // gathered to add, and entries deselected (excluded_path).
    std::vector<std::string> exclude;
    bool null_separated =
        false;               // --null: names on standard input (and --names output) end with NUL
    bool names_only = false; // --names: l and v print the selected entries' names alone
};

} // namespace kiv

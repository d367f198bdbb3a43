// Process-wide settings of one kiv run. `init_variable` gives every flag its
// default; `kiv_main` sets them from the command line before the command
// runs. Apart from the few exceptions noted here, nothing else writes them.
#pragma once

#include <cstdio>

#include "common/cleanup.h"

namespace kiv {

// Option flags (table of the command line). All default to 0 unless noted.
extern int quiet;               // q; archive "-" when adding to a non-terminal
extern int quiet_mode;          // q0 / q1: style of the progress indicator
extern int verbose;             // v
extern int noexec;              // n
extern int force;               // f, q; also the answer All to the overwrite question
extern int text_mode;           // t, e
extern int euc_mode;            // e
extern int generic_format;      // g
extern int noconvertcase;       // g
extern int ignore_directory;    // i
extern int verify_mode;         // command t
extern int output_to_stdout;    // command p
extern int new_archive;         // command c
extern char* extract_directory; // w; null by default
extern int update_if_newer;     // command u
extern int delete_after_append; // command m, option d
extern int header_level;        // 0, 1, 2, g, o; default 1
extern int compress_method;     // o, z; default 7
extern int verbose_listing;     // command v
extern int get_filename_from_stdin;
extern int prof; // p: accepted, never consulted

// Clean-up state (temporary archive, backup, extracted file): the registry
// of common/cleanup.h, which also gives the names used here before.

// The command: 0 before parsing, then one of these.
enum : int { CMD_UNKNOWN = 0, CMD_EXTRACT = 1, CMD_ADD = 2, CMD_LIST = 3, CMD_DELETE = 4 };
extern int cmd;

// Archive operand and file operands. The strings are owned by kiv (copied
// from argv or read from standard input) and may be rearranged.
extern char* archive_name;
extern int cmd_filec;
extern char** cmd_filev;
extern int xfilec; // capacity of xfilev while reading names from stdin
extern char** xfilev;

// Sets every option flag and clean-up flag to its default.
void init_variable();

} // namespace kiv

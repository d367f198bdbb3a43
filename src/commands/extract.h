// Extract (x, e), test (t) and print (p): one walk over the archive, one
// routine per selected entry, the overwrite question and the restoring of
// directories, links and attributes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/run_status.h"
#include "common/settings.h"
#include "format/archive_open.h"
#include "format/header.h"

namespace kiv {

// A directory made for an entry, waiting for its attributes. `name_start` is
// where the entry's own name begins within `path` (after the extraction
// directory), so that the components above it are not examined.
struct PendingDirectory {
    std::string path;
    std::size_t name_start;
    EntryHeader header;
};

// How the bytes work of a run travelled: jobs handed to workers and the
// entries they held (none with one thread, where the jobs run in turn).
struct ReadStatistics {
    std::size_t jobs = 0;
    std::size_t entries_in_jobs = 0;
    std::size_t largest_job = 0; // in entries
};

// One run of an extracting command: its settings, what the answers to the
// overwrite question change for the rest of the run, and the walk's state.
struct ExtractRun {
    explicit ExtractRun(const Settings& run_settings)
        : settings(run_settings), force(run_settings.force) {}
    const Settings& settings;
    bool force;       // the option f or q, or the answer All
    int skip_flg = 0; // the answer Skip: no more questions, the newer-file test decides
    // Every directory entry made so far, given its attributes once the walk
    // is over (also when a fatal error ends it early).
    std::vector<PendingDirectory> pending_directories;
    // The output path of the regular file being written; the clean-up
    // registry's `writting_filename` points into it while the interrupt
    // handler may remove the file.
    std::string writing_path;
    ReadStatistics statistics;
};

struct ExtractResult {
    int status = 0; // the exit status of the run (see RunStatus)
    ReadStatistics statistics;
};

// Runs the extract, test or print command over the archive `archive_name`
// for the entries `files` selects. Directory attributes are applied once the
// walk is over, deepest first. Returns the exit status of the run (see
// RunStatus).
int cmd_extract(const Settings& settings, ArchiveNames& names, std::span<const std::string> files);
// The same, also telling how the work travelled.
ExtractResult extract_archive(const Settings& settings, ArchiveNames& names,
                              std::span<const std::string> files);
// Handles one selected entry; `archive` stands at its first data byte. It may
// leave any part of the data unread: the walk repositions the archive.
Outcome extract_one(ExtractRun& run, std::FILE* archive, EntryHeader* header);
// 1 when `path` may be written, 0 to leave the entry. `not_a_file`, when
// given, is set when the entry is left because something other than a file
// stands at `path` (reported), which is a failure rather than an answer.
int inquire_extract(ExtractRun& run, const char* path, bool* not_a_file = nullptr);
// The same for what was found at `path` (null when nothing is there), so
// the caller decides about the very object it walked to.
int inquire_extract_status(ExtractRun& run, const char* path, const struct stat* existing,
                           bool* not_a_file = nullptr);
// Asks on standard error, reads answers from standard input until the first
// character of a line is one of `answers`; returns its index there, or -1
// at end of input.
int inquire(const char* question, const char* name, const char* answers);
// Makes sure that the part of `path` before its last '/' is a directory;
// 1 on success, 0 on failure (reported). `verbose` reports each directory made.
int make_parent_path(const char* path, bool verbose);
// Creates `path` afresh for writing (never through a link at its own name),
// making missing directories; null on failure (reported).
std::FILE* open_with_make_path(const char* path, bool verbose);
// Time stamp, then owner (superuser only), then mode, as the entry stores
// them; for a symbolic link its own time stamp and owner. The directories
// of `path` are taken as they are; its last component is never followed.
void adjust_info(const char* path, const EntryHeader* header);

} // namespace kiv

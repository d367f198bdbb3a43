// Add (a), update (u), move (m) and reconstruct (c).
#pragma once

#include <cstdio>

#include "common/settings.h"
#include "format/header.h"

namespace kiv {

// One run of an adding command: its settings, and whether it goes quietly
// (the option q, or a new archive written to standard output that is no
// terminal).
struct AddRun {
    const Settings& settings;
    int quiet;
};

// The run of `settings` for the new archive `archive_name`.
AddRun add_run_for(const Settings& settings, const char* archive_name);
// The file list is the run's own: cleaning and the update search change it.
void cmd_add(const Settings& settings, FileList files);
std::FILE* append_it(char* name, std::FILE* old_archive, std::FILE* new_archive, const AddRun& run);
void add_one(std::FILE* file, std::FILE* new_archive, EntryHeader* header, const AddRun& run);
// Fills `files` with the names of the old archive's files and directories
// that exist here.
std::FILE* find_update_files(std::FILE* old_archive, FileList& files);
int strcmp_filename(const char* a, const char* b);
void remove_files(int filec, char** filev, const Settings& settings);
void remove_one(const char* name, const Settings& settings);

} // namespace kiv

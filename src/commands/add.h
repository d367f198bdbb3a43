// Add (a), update (u), move (m) and reconstruct (c).
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "commands/encode_driver.h"
#include "common/settings.h"
#include "format/header.h"

namespace kiv {

// One run of an adding command: its settings, whether it goes quietly (the
// option q, or a new archive written to standard output that is no
// terminal), and what it has done so far.
struct AddRun {
    AddRun(const Settings& run_settings, int run_quiet)
        : settings(run_settings), quiet(run_quiet) {}
    const Settings& settings;
    int quiet;
    // Paths (entry paths: a link's name without its "|target") of the
    // entries written so far. An old entry of one of these paths that the
    // merge meets only later (the old archive is in walk order, where "dir/"
    // precedes "dir.c", not in name order; or a second old entry of a link)
    // has been replaced and is dropped instead of being copied, so an archive
    // never ends up with a stale second entry extracted over the new one.
    std::set<std::string> added_names;
    // Paths refused or left out. Move (m, d) never removes them: their data
    // are not in the archive.
    std::set<std::string> refused_paths;
    // The run's encoder: its method is settled by the first file.
    EncodeDriver encoder;
};

// The run of `settings` for the new archive `archive_name`.
AddRun add_run_for(const Settings& settings, const char* archive_name);
// The file list is the run's own: cleaning and the update search change it.
void cmd_add(const Settings& settings, FileList files);
std::FILE* append_it(char* name, std::FILE* old_archive, std::FILE* new_archive, AddRun& run);
void add_one(std::FILE* file, std::FILE* new_archive, EntryHeader* header, AddRun& run);
// Fills `files` with the names of the old archive's files and directories
// that exist here.
std::FILE* find_update_files(std::FILE* old_archive, FileList& files);
int strcmp_filename(const char* a, const char* b);
void remove_files(int filec, char** filev, const AddRun& run);
void remove_one(const char* name, const AddRun& run);

} // namespace kiv

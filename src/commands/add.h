// Add (a), update (u), move (m) and reconstruct (c).
#pragma once

#include <cstdio>

#include "common/run_status.h"
#include "format/header.h"

namespace kiv {

// Returns the exit status of the run (see RunStatus).
int cmd_add();
// Merges one operand (and a directory's members) into the new archive;
// returns where the walk of the old archive stands: `old_archive`, or null
// once its end was reached (the stream stays open for its owner to close).
// A name that cannot be added is reported and noted in `status`.
std::FILE* append_it(char* name, std::FILE* old_archive, std::FILE* new_archive, RunStatus& status);
void add_one(std::FILE* file, std::FILE* new_archive, EntryHeader* header);
std::FILE* find_update_files(std::FILE* old_archive);
int strcmp_filename(const char* a, const char* b);
// Move's clean-up; a file kept is reported and noted in `status`.
void remove_files(int filec, char** filev, RunStatus& status);
void remove_one(const char* name, RunStatus& status);

} // namespace kiv

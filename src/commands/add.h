// Add (a), update (u), move (m) and reconstruct (c).
#pragma once

#include <cstdio>

#include "format/header.h"

namespace kiv {

void cmd_add();
// Merges one operand (and a directory's members) into the new archive;
// returns where the walk of the old archive stands: `old_archive`, or null
// once its end was reached (the stream stays open for its owner to close).
std::FILE* append_it(char* name, std::FILE* old_archive, std::FILE* new_archive);
void add_one(std::FILE* file, std::FILE* new_archive, EntryHeader* header);
std::FILE* find_update_files(std::FILE* old_archive);
int strcmp_filename(const char* a, const char* b);
void remove_files(int filec, char** filev);
void remove_one(const char* name);

} // namespace kiv

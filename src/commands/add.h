// Add (a), update (u), move (m) and reconstruct (c).
#pragma once

#include <cstdio>

#include "codec/encode.h"
#include "format/header.h"

namespace kiv {

void cmd_add();
// `encoder` is the run's: its method is settled by the first file.
std::FILE* append_it(char* name, std::FILE* old_archive, std::FILE* new_archive,
                     EncodeDriver& encoder);
void add_one(std::FILE* file, std::FILE* new_archive, EntryHeader* header, EncodeDriver& encoder);
std::FILE* find_update_files(std::FILE* old_archive);
int strcmp_filename(const char* a, const char* b);
void remove_files(int filec, char** filev);
void remove_one(const char* name);

} // namespace kiv

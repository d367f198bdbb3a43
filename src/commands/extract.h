// Extract (x, e), test (t) and print (p).
#pragma once

#include <cstdio>

#include "format/header.h"

namespace kiv {

void cmd_extract();
void extract_one(std::FILE* archive, EntryHeader* header);
int inquire_extract(const char* path);
int inquire(const char* question, const char* name, const char* answers);
int make_parent_path(const char* path);
std::FILE* open_with_make_path(const char* path);
void adjust_info(const char* path, const EntryHeader* header);

} // namespace kiv

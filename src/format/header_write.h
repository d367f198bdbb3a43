// Making entry headers from files and writing them at every level.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

#include "format/header.h"

namespace kiv {

void init_header(const char* path, const struct stat* status, EntryHeader* header);
void write_header(std::FILE* stream, EntryHeader* header);
void unix_to_generic_filename(char* name, int len);
std::uint32_t unix_to_generic_stamp(std::time_t t);

} // namespace kiv

// Replacing an archive: the temporary archive, the backup, copying entries
// unchanged, the end mark and the final permissions.
#pragma once

#include <cstdint>
#include <cstdio>

#include "format/header.h"

namespace kiv {

int build_temporary_name();
std::FILE* build_temporary_file();
void modify_filename_extention(char* buffer, const char* extension);
void build_backup_name(char* buffer, const char* name);
void build_standard_archive_name(char* buffer, const char* name);
void build_backup_file();
void report_archive_name_if_different();
void write_archive_tail(std::FILE* stream);
void copy_old_one(std::FILE* old_archive, std::FILE* new_archive, const EntryHeader* header);
void temporary_to_new_archive_file(long size);
void set_archive_file_mode();

} // namespace kiv

// The list command: short (l) and verbose (v) tables of the entries.
#pragma once

#include <cstdio>
#include <ctime>

#include "common/settings.h"
#include "format/header.h"

namespace kiv {

void cmd_list(const Settings& settings, const FileList& files);
// The walk of cmd_list over an opened archive: resets the counters, prints the
// heading and one line per selected entry, and leaves the stream at the end.
// Malformed headers throw FatalError.
void list_entries(std::FILE* stream, const Settings& settings, const FileList& files);
void list_header(const Settings& settings);
void list_one(const Settings& settings, const EntryHeader* header);
void list_tailer(const Settings& settings);
void print_bar(const Settings& settings);
void print_size(const Settings& settings, int packed, int original);
void print_stamp(std::time_t t);

} // namespace kiv

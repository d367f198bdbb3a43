// The list command: short (l) and verbose (v) tables of the entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "format/header.h"

namespace kiv {

// Returns the exit status of the run: 0, as nothing selected can fail.
int cmd_list();
// The walk of cmd_list over an opened archive: resets the counters, prints the
// heading and one line per selected entry, and leaves the stream at the end.
// Malformed headers throw FatalError.
void list_entries(std::FILE* stream);
void list_header();
void list_one(const EntryHeader* header);
void list_tailer();
void print_bar();
void print_size(std::int64_t packed, std::int64_t original);
void print_stamp(std::time_t t);

} // namespace kiv

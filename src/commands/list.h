// The list command: short (l) and verbose (v) tables of the entries.
#pragma once

#include <ctime>

#include "format/header.h"

namespace kiv {

void cmd_list();
void list_header();
void list_one(const EntryHeader* header);
void list_tailer();
void print_bar();
void print_size(int packed, int original);
void print_stamp(std::time_t t);

} // namespace kiv

// Operand selection by wildcard ('*' and '?', no classes, no escapes).
#pragma once

#include "common/settings.h"

namespace kiv {

int patmatch(const char* pattern, const char* string, int fold);
// 1 when `files` is empty or one of its patterns matches the whole `name`.
int need_file(const char* name, const FileList& files);

// Operand order: byte-wise, or with lower case folded to upper case when
// `fold` (the generic format). Negative, zero or positive as strcmp.
int compare_by_ascii(const char* a, const char* b, bool fold);
// Sorts `count` names in that order; names that compare equal keep theirs.
void sort_by_ascii(char** names, int count, bool fold);
void sort_files(FileList& files, bool fold);

} // namespace kiv

// Operand selection by wildcard ('*' and '?', no classes, no escapes).
#pragma once

namespace kiv {

int patmatch(const char* pattern, const char* string, int fold);
int need_file(const char* name);

// Operand order: byte-wise, or folding lower case when generic_format is set.
int sort_by_ascii(const void* a, const void* b);
void sort_files();

} // namespace kiv

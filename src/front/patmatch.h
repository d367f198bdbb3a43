// Operand selection by wildcard ('*' and '?', no classes, no escapes).
#pragma once

namespace kiv {

int patmatch(const char* pattern, const char* string, int fold);
int need_file(const char* name);

} // namespace kiv

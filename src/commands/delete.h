// Delete (d).
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "common/patmatch.h"
#include "common/settings.h"
#include "format/archive_open.h"

namespace kiv {

// Returns the exit status of the run: 0, or 2 when no operand was given or
// an operand selected no entry (reported). When no operand selected
// anything, the archive and its backup are left as they were.
int cmd_delete(const Settings& settings, ArchiveNames& names, std::span<const std::string> files);
// Copies the rest of `old_archive` into `new_archive` (null in noexec mode),
// leaving out the entries `operands` selects. (`delete` is a C++ keyword.)
void delete_entries(std::FILE* old_archive, std::FILE* new_archive, const Settings& settings,
                    OperandMatches& operands);

} // namespace kiv

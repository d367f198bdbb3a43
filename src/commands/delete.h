// Delete (d).
#pragma once

#include <cstdio>

namespace kiv {

// Returns the exit status of the run: 0, as leaving out an entry cannot fail.
int cmd_delete();
// Copies the rest of `old_archive` into `new_archive` (null in noexec mode),
// leaving out the selected entries. (`delete` is a C++ keyword.)
void delete_entries(std::FILE* old_archive, std::FILE* new_archive);

} // namespace kiv

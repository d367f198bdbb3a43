// Delete (d).
#pragma once

#include <cstdio>

#include "common/settings.h"
#include "format/archive_open.h"

namespace kiv {

// Returns the exit status of the run: 0, as leaving out an entry cannot fail.
int cmd_delete(const Settings& settings, ArchiveNames& names, const FileList& files);
// Copies the rest of `old_archive` into `new_archive` (null in noexec mode),
// leaving out the entries `files` selects. (`delete` is a C++ keyword.)
void delete_entries(std::FILE* old_archive, std::FILE* new_archive, const Settings& settings,
                    const FileList& files);

} // namespace kiv

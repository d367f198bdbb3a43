// What is still process-wide in a kiv run: the archive name the format layer
// and the clean-up read, and the clean-up state of the interrupt and
// fatal-error paths.
#pragma once

#include <cstdio>

#include "common/cleanup.h"
#include "common/settings.h"

namespace kiv {

// The archive operand. open_old_archive may replace it by the name with the
// suffix it found; the clean-up puts a backup back under it.
extern char* archive_name;

// Clean-up state (temporary archive, backup, extracted file): the registry
// of common/cleanup.h, which also gives the names used here before.

// No archive name, the clean-up state lowered.
void init_variable();

} // namespace kiv

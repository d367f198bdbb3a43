// The clean-up state of the interrupt and fatal-error paths, the only state
// still process-wide in a kiv run.
#pragma once

#include <cstdio>

#include "common/cleanup.h"
#include "common/settings.h"

namespace kiv {

// Clean-up state (temporary archive, backup, extracted file): the registry
// of common/cleanup.h, which also gives the names used here before.

// The clean-up state lowered.
void init_variable();

} // namespace kiv

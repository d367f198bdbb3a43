// What is still process-wide in a kiv run: the settings that the format and
// codec layers read (bridges, assigned from Settings when the command is
// dispatched), the archive name the format layer and the clean-up read, and
// the clean-up state of the interrupt and fatal-error paths.
#pragma once

#include <cstdio>

#include "common/cleanup.h"
#include "common/settings.h"

namespace kiv {

// Settings still read by the format and codec layers, each assigned from
// Settings when the command is dispatched (bridge_settings).
extern int quiet;           // bridge: goes when the codec/format take it as a parameter
extern int quiet_mode;      // bridge: goes when the codec/format take it as a parameter
extern int text_mode;       // bridge: goes when the codec/format take it as a parameter
extern int euc_mode;        // bridge: goes when the codec/format take it as a parameter
extern int verify_mode;     // bridge: goes when the codec/format take it as a parameter
extern int generic_format;  // bridge: goes when the codec/format take it as a parameter
extern int noconvertcase;   // bridge: goes when the codec/format take it as a parameter
extern int header_level;    // bridge: goes when the codec/format take it as a parameter
extern int compress_method; // bridge: goes when the codec/format take it as a parameter
extern int cmd;             // bridge: goes when the codec/format take it as a parameter

// The archive operand. open_old_archive may replace it by the name with the
// suffix it found; the clean-up puts a backup back under it.
extern char* archive_name;

// Clean-up state (temporary archive, backup, extracted file): the registry
// of common/cleanup.h, which also gives the names used here before.

// Assigns the bridges from `settings`.
void bridge_settings(const Settings& settings);

// The bridges from the default settings, no archive name, the clean-up state
// lowered.
void init_variable();

} // namespace kiv

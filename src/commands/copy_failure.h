// What a command says when a stored copy does not complete.
#pragma once

#include "codec/crcio.h"

namespace kiv {

// Returns when `copied` is complete; otherwise ends the command with "file
// read error" (data that end early, with no reason, or a read that failed)
// or "file write error", with the system's reason.
void end_on_failed_copy(const CopyResult& copied);

} // namespace kiv

// The work a worker does for the adding commands: one file packed as the
// writer would pack it (the compressing attempt, and the stored form when
// that is not smaller), into a SpillBuffer. Nothing but bytes: the file was
// opened by the writer's side, the output is the writer's to place.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "codec/crcio.h"
#include "codec/encoder.h"
#include "commands/compress_ahead.h"

namespace kiv {

// Packs the `size` bytes of the open file `fd` (from its start) with
// `encoder`, converting text as `conversion` says; `progress` follows the
// bytes read by the compressing attempt. The buffer spills into
// `spill_directory`, its memory taken from `budget`. Throws FatalError as the writer's copy would.
PackedFile pack_file(int fd, std::int32_t size, Encoder& encoder, TextConversion conversion,
                     std::atomic<std::int64_t>& progress, const std::string& spill_directory,
                     MemoryBudget& budget);

} // namespace kiv

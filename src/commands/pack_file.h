// The work a worker does for the adding commands: one file packed as the
// writer would pack it (the compressing attempt, and the stored form when
// that is not smaller), into memory. Nothing but bytes: the output is the
// writer's to place.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "codec/crcio.h"
#include "codec/huf_encode.h"
#include "commands/add_lookahead.h"
#include "commands/compress_ahead.h"

namespace kiv {

// Opens `file` (never through a symbolic link, never waiting on a pipe;
// only the very file the lookahead saw) and packs it from its start with
// `encoder`, converting text as `conversion` says; `progress` follows the
// bytes read by the compressing attempt. Nothing when the file cannot be
// opened, read or held: the writer then packs it itself and meets the
// failure, if any, as one thread does.
std::optional<PackedFile> pack_file(const PredictedFile& file, Encoder& encoder,
                                    TextConversion conversion, std::atomic<std::int64_t>& progress);

} // namespace kiv

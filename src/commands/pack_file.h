// The work a worker does for the adding commands: one file packed as the
// writer would pack it (the compressing attempt, and the stored form when
// that is not smaller), into memory. Nothing but bytes: the output is the
// writer's to place.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "codec/crcio.h"
#include "codec/encoder.h"
#include "commands/compress_ahead.h"

namespace kiv {

// The compressing attempt: `size` bytes of `in` from where it stands packed
// with `encoder` into memory, converting text as `conversion` says;
// `observer` (if any) follows the bytes read. When the packed form is not
// smaller (or was cut), `stored` is set and the data are left empty: the
// stored copy (store_packed) follows once the attempt's line is drawn.
// Throws FatalError as one thread's reading does.
PackedFile pack_attempt(std::FILE* in, std::int32_t size, Encoder& encoder,
                        TextConversion conversion, ProgressObserver* observer);
// The stored form of a file whose attempt did not pay, read again from
// `from`: with text conversion the file to its end, else exactly `size`
// bytes, through the stored copy of one thread. Throws FatalError.
void store_packed(std::FILE* in, long from, std::int32_t size, TextConversion conversion,
                  PackedFile& packed);

// Opens `file` from its parent's descriptor (never through a symbolic
// link, never waiting on a pipe; only the very file the planner looked at) and packs it from its
// start with `encoder`, converting text as `conversion` says; `progress` follows the bytes read by
// the compressing attempt. Nothing when the file cannot be opened, read or held: the writer then
// packs it itself and meets the failure, if any, as one thread does.
std::optional<PackedFile> pack_file(const OfferedFile& file, Encoder& encoder,
                                    TextConversion conversion, std::atomic<std::int64_t>& progress);

} // namespace kiv

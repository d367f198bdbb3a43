// The bytes work of testing and extraction: one entry's data, held in memory
// by the walk that read them or else read from the archive at its offset
// (pread, so workers share no file position), decoded
// and checked, written into the output file that the planner made for it
// (or nowhere when testing), which then gets the entry's attributes through
// its descriptor and is closed. The same job runs on a worker or, with one
// thread, on the command's thread; what is shown for the entry comes back
// as values, shown at the entry's turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <sys/types.h>

#include "codec/crcio.h"
#include "commands/output_path.h"
#include "format/archive_open.h"
#include "format/archive_window.h"
#include "format/header.h"

namespace kiv {

struct DecodedEntry {
    std::uint16_t crc = 0;
    std::int64_t transferred = 0; // bytes through the CRC (the progress marks)
    int bad_tables = 0;           // decoding tables found bad (one message each)
    // The decoder could not be had here (memory): the job is to be run again
    // in the entry's turn, where one thread meets the same condition.
    bool run_in_turn = false;
};

struct EntryJob {
    int archive_fd = -1;
    off_t offset = 0; // of the entry's data
    HeldBytes held;   // the bytes the decoder takes, when the walk holds them
    int method = 0;
    EntryHeader header; // sizes, and the attributes of the output
    Descriptor output;  // invalid when testing
    OwnedStream stream; // the output once the job has started writing it
    TextConversion conversion;
    // Run where a failure is the command's end: nothing to fall back to.
    bool last_try = false;
    // The bytes passed so far, for the thread that draws the progress line.
    std::atomic<std::int64_t> progress{0};
};

// Runs `job`, telling `observer` how far it has come. A fatal error leaves
// the output as far as it was written, without attributes.
DecodedEntry run_entry_job(EntryJob& job, ProgressObserver& observer);

} // namespace kiv

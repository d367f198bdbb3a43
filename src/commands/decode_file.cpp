#include "commands/decode_file.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "codec/byte_stream.h"
#include "codec/decode.h"
#include "commands/attributes.h"
#include "commands/decode_driver.h"
#include "common/error.h"
#include "format/archive_open.h"
#include "format/methods.h"

namespace kiv {

namespace {

// Output written in pieces of this size.
constexpr std::size_t output_buffer_size = std::size_t{1} << 16;

} // namespace

DecodedEntry run_entry_job(EntryJob& job, ProgressObserver& observer) {
    if (job.output.valid()) {
        job.stream.reset(fdopen(job.output.get(), "w"));
        if (!job.stream) throw_fatal("File write error\n", errno);
        job.output.release(); // the stream owns it now
        std::setvbuf(job.stream.get(), nullptr, _IOFBF, output_buffer_size);
    }
    std::FILE* const out = job.stream.get();
    Transfer transfer(job.conversion, &observer);
    PositionedSource positioned(job.archive_fd, job.offset);
    SpanSource in_memory(job.held.bytes);
    ByteSource& source = job.held.piece ? static_cast<ByteSource&>(in_memory) : positioned;
    CountingTables tables;
    DecodedEntry decoded;
    try {
        decoded.crc = decode_data(source, out, job.header.original_size, job.header.packed_size,
                                  job.method, transfer, tables)
                          .crc;
    } catch (const ExitRequest& request) {
        // Only the decoder's own memory ends a decoding so, before any byte
        // is written: the output is still empty, and stays open for the turn.
        if (request.status != ENOMEM || job.last_try) throw;
        decoded.run_in_turn = true;
        return decoded;
    }
    decoded.bad_tables = tables.count;
    if (out != nullptr) {
        if (std::fflush(out) != 0) throw_fatal("File write error\n", errno);
        restore_attributes(fileno(out), job.header);
        job.stream.reset();
    }
    decoded.transferred = static_cast<std::uint32_t>(transfer.reading_size);
    job.held = {}; // the piece may go as soon as no entry needs it
    return decoded;
}

} // namespace kiv

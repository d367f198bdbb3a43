#include "commands/pack_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "codec/byte_stream.h"
#include "commands/progress.h"
#include "common/error.h"
#include "format/archive_open.h"

namespace kiv {

namespace {

class SpillSink final : public ByteSink {
  public:
    explicit SpillSink(SpillBuffer& buffer) : buffer_(buffer) {}
    void write(std::span<const unsigned char> bytes) override {
        buffer_.write(bytes.data(), bytes.size());
    }

  private:
    SpillBuffer& buffer_;
};

// The stored form, as copyfile stores a file (mode COPY_STORE_TEXT): with
// text conversion the file to its end, else exactly `size` bytes.
std::int32_t store(std::FILE* in, std::int32_t size, SpillBuffer& out, Transfer& transfer,
                   bool text) {
    std::array<unsigned char, 2048> buffer;
    std::int32_t total = 0;
    while (size > 0) {
        int n;
        if (text) {
            n = transfer.fread_txt(buffer.data(), static_cast<int>(buffer.size()), in);
            if (n == 0) break;
            if (std::ferror(in)) throw_fatal("file read error\n", errno);
        } else {
            n = static_cast<int>(std::min<std::int32_t>(size, buffer.size()));
            if (std::fread(buffer.data(), 1, static_cast<std::size_t>(n), in) !=
                static_cast<std::size_t>(n)) {
                // Data that end early are no system failure: no reason then.
                throw_fatal("file read error\n", std::ferror(in) ? errno : 0);
            }
        }
        out.write(buffer.data(), static_cast<std::size_t>(n));
        transfer.calccrc(buffer.data(), static_cast<unsigned>(n));
        total = static_cast<std::int32_t>(static_cast<std::uint32_t>(total) +
                                          static_cast<std::uint32_t>(n));
        if (!text) size -= n;
    }
    return total;
}

} // namespace

PackedFile pack_file(int fd, std::int32_t size, Encoder& encoder, TextConversion conversion,
                     std::atomic<std::int64_t>& progress, const std::string& spill_directory,
                     MemoryBudget& budget) {
    PackedFile packed{SpillBuffer(spill_directory, SpillBuffer::default_memory_limit, &budget)};
    const int own = dup(fd);
    OwnedStream in(own >= 0 ? fdopen(own, "r") : nullptr);
    if (!in) {
        if (own >= 0) close(own);
        throw_fatal("file read error\n", errno);
    }
    {
        CountingObserver observer(progress);
        Transfer transfer(conversion, &observer);
        TransferSource source(transfer, in.get());
        SpillSink sink(packed.data);
        const EncodeResult result = encoder.encode(source, sink, static_cast<std::uint32_t>(size));
        packed.attempt_plain = static_cast<std::int32_t>(result.plain_size);
        packed.attempt_coded = static_cast<std::int32_t>(result.coded_size);
        packed.overlong_codes = result.overlong_codes;
        packed.read_bytes = static_cast<std::uint32_t>(transfer.reading_size);
        packed.crc = transfer.crc();
        // A cut packed form (the file grew while it was read, or the packed
        // form reached the size of the file) is never kept.
        if (packed.attempt_coded < packed.attempt_plain && !result.unpackable) {
            packed.plain_size = packed.attempt_plain;
            packed.coded_size = packed.attempt_coded;
            return packed;
        }
    }
    // A failure of the stored copy comes after the attempt's progress line,
    // as with one thread: the writer draws the line, then fails.
    packed.stored = true;
    try {
        if (std::fseek(in.get(), 0, SEEK_SET) != 0) throw_fatal("file read error\n", errno);
        packed.data.clear();
        Transfer transfer(conversion, nullptr);
        const std::int32_t total = store(in.get(), size, packed.data, transfer, conversion.text);
        packed.plain_size = packed.coded_size = total;
        packed.crc = transfer.crc();
    } catch (const FatalError&) {
        packed.failure = std::current_exception();
    }
    return packed;
}

} // namespace kiv

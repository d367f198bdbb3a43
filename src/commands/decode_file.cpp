#include "commands/decode_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include <unistd.h>

#include "codec/byte_stream.h"
#include "codec/crcio.h"
#include "codec/decode.h"
#include "commands/progress.h"
#include "common/error.h"
#include "format/archive_open.h"
#include "format/methods.h"

namespace kiv {

namespace {

// The entry's bytes of the archive, read at their offset.
class ArchiveSource final : public ByteSource {
  public:
    ArchiveSource(int fd, off_t offset, std::uint32_t size) : fd_(fd), at_(offset), left_(size) {}
    // A read failed (rather than the archive ending early).
    bool failed() const { return failed_; }
    std::size_t read(std::span<unsigned char> into) override {
        std::size_t done = 0;
        while (done < into.size() && left_ > 0) {
            const std::size_t want = std::min<std::size_t>(into.size() - done, left_);
            const ssize_t n = pread(fd_, into.data() + done, want, at_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed_ = true;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
            at_ += n;
            left_ -= static_cast<std::uint32_t>(n);
        }
        return done;
    }

  private:
    int fd_;
    off_t at_;
    std::uint32_t left_;
    bool failed_ = false;
};

class CountingTables final : public DecodeObserver {
  public:
    void bad_table() override { ++count; }
    int count = 0;
};

// Stored data as copyfile extracts them (mode COPY_EXTRACT): exactly
// `size` bytes read, written (converted as text when asked), then summed.
void copy_stored(ArchiveSource& in, std::int32_t size, std::FILE* out, Transfer& transfer,
                 bool text) {
    std::array<unsigned char, 2048> buffer;
    while (size > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int32_t>(size, 2048));
        if (in.read(std::span(buffer.data(), n)) != n) {
            // Data that end early are no system failure: no reason then.
            throw_fatal("file read error\n", in.failed() ? errno : 0);
        }
        if (out != nullptr) {
            if (text) {
                if (transfer.fwrite_txt(buffer.data(), static_cast<int>(n), out) != 0)
                    throw_fatal("file write error\n", errno);
            } else if (std::fwrite(buffer.data(), 1, n, out) != n) {
                throw_fatal("file write error\n", errno);
            }
        }
        transfer.calccrc(buffer.data(), static_cast<unsigned>(n));
        size -= static_cast<std::int32_t>(n);
    }
}

} // namespace

DecodedEntry decode_file(int archive_fd, off_t offset, std::int32_t coded_size,
                         std::int32_t plain_size, int method, int output_fd,
                         TextConversion conversion, std::atomic<std::int64_t>& progress) {
    OwnedStream out;
    if (output_fd >= 0) {
        const int own = dup(output_fd);
        out.reset(own >= 0 ? fdopen(own, "w") : nullptr);
        if (!out) {
            if (own >= 0) close(own);
            throw_fatal("File write error\n", errno);
        }
    }
    CountingObserver observer(progress);
    Transfer transfer(conversion, &observer);
    DecodedEntry decoded;
    if (is_stored_method(method)) {
        ArchiveSource source(archive_fd, offset, static_cast<std::uint32_t>(coded_size));
        copy_stored(source, plain_size, out.get(), transfer, conversion.text);
    } else {
        const int dict_bits = decoding_dictionary_bits(method);
        CountingTables tables;
        try {
            auto decoder = std::make_unique<Decoder>();
            decoder->observer = &tables;
            ArchiveSource source(archive_fd, offset, static_cast<std::uint32_t>(coded_size));
            TransferSink sink(transfer, out.get());
            decoder->decode(method, dict_bits, source, static_cast<std::uint32_t>(coded_size), sink,
                            static_cast<std::uint32_t>(plain_size));
        } catch (const std::bad_alloc&) {
            throw_exit(ENOMEM);
        }
        decoded.bad_tables = tables.count;
    }
    if (out && std::fflush(out.get()) != 0) throw_fatal("File write error\n", errno);
    decoded.crc = transfer.crc();
    decoded.transferred = static_cast<std::uint32_t>(transfer.reading_size);
    return decoded;
}

} // namespace kiv

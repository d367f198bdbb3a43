/*
 * Packs one input file into memory, either encoded or as a stored copy. pack_file opens the file
 * relative to its parent's descriptor, checks it, and runs pack_attempt; if that marks the result
 * stored, store_packed rewinds the same stream and fills the same PackedFile. The order matters,
 * since store_packed appends to the data that the attempt has emptied. Exceptions thrown while
 * packing end in pack_file as an empty result.
 */
#include "commands/pack_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/byte_stream.h"
#include "commands/copy_failure.h"
#include "commands/progress.h"
#include "common/error.h"
#include "format/archive_open.h"

namespace kiv {

namespace {

// Appends to a vector it only refers to, so the vector must outlive the sink.
class MemorySink final : public ByteSink {
  public:
    explicit MemorySink(std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    void write(std::span<const unsigned char> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }

  private:
    std::vector<unsigned char>& bytes_;
};

} // namespace

PackedFile pack_attempt(std::FILE* in, std::int32_t size, Encoder& encoder,
                        TextConversion conversion, ProgressObserver* observer) {
    PackedFile packed;
    Transfer transfer(conversion, observer);
    TransferSource source(transfer, in);
    // `size` must not be negative: the cast would turn it into a huge reservation.
    packed.data.reserve(static_cast<std::size_t>(size));
    MemorySink sink(packed.data);
    const EncodeResult result = encoder.encode(source, sink, static_cast<std::uint32_t>(size));
    packed.attempt_plain = static_cast<std::int32_t>(result.plain_size);
    packed.attempt_coded = static_cast<std::int32_t>(result.coded_size);
    packed.overlong_codes = result.overlong_codes;
    packed.read_bytes = static_cast<std::uint32_t>(transfer.reading_size);
    packed.crc = transfer.crc();
    // A cut packed form (the file grew while it was read, or the packed form
    // reached the size of the file) is never kept.
    if (packed.attempt_coded < packed.attempt_plain && !result.unpackable) {
        // The comparison is strict: 1000 bytes coded to 999 are kept, 1000 coded to 1000 are
        // stored.
        packed.plain_size = packed.attempt_plain;
        packed.coded_size = packed.attempt_coded;
    } else {
        packed.stored = true;
        packed.data = {};
    }
    return packed;
}

void store_packed(std::FILE* in, long from, std::int32_t size, TextConversion conversion,
                  PackedFile& packed) {
    // The attempt has already consumed the stream, so it must be repositioned before the second
    // read.
    if (std::fseek(in, from, SEEK_SET) != 0) throw_fatal("file read error\n", errno);
    Transfer transfer(conversion, nullptr);
    FileSource source(in);
    MemorySink sink(packed.data);
    const CopyResult copied = transfer.copy(source, &sink, size, COPY_STORE_TEXT);
    end_on_failed_copy(copied);
    // The header's fields keep their 32-bit widths.
    packed.plain_size = packed.coded_size = static_cast<std::int32_t>(copied.copied);
    // Replaces the attempt's CRC, so that it belongs to the bytes of this second read.
    packed.crc = copied.crc;
}

std::optional<PackedFile> pack_file(const OfferedFile& file, Encoder& encoder,
                                    TextConversion conversion,
                                    std::atomic<std::int64_t>& progress) {
    if (file.source.leaf.empty()) return std::nullopt;
    const int fd = openat(file.source.parent_fd(), file.source.leaf.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    OwnedStream in(fdopen(fd, "r"));
    if (!in) {
        // No stream took ownership, so the descriptor is closed by hand; the later returns leave
        // that to `in`.
        close(fd);
        return std::nullopt;
    }
    struct stat as_read;
    // Checks the open descriptor, not the name, so a file swapped in since is noticed by its
    // device and inode. A size of 2147483647 still passes, which keeps the cast below lossless.
    if (fstat(fd, &as_read) != 0 || !S_ISREG(as_read.st_mode) ||
        as_read.st_dev != file.source.status.st_dev ||
        as_read.st_ino != file.source.status.st_ino || as_read.st_size > INT32_MAX)
        return std::nullopt;
    const auto size = static_cast<std::int32_t>(as_read.st_size);
    try {
        CountingObserver observer(progress);
        PackedFile packed = pack_attempt(in.get(), size, encoder, conversion, &observer);
        if (packed.stored) store_packed(in.get(), 0, size, conversion, packed);
        packed.as_read = as_read;
        return packed;
    } catch (...) {
        // Memory, a read, a change of the file: the writer's to meet.
        return std::nullopt;
    }
}

} // namespace kiv

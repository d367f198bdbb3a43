// Where a coder's bytes come from and go to. The coders work on these and
// never on files: the command layer hands them a source and a sink that do
// the file work (CRC, text conversion, progress), the library hands them
// memory. Calls are per block, never per byte.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "common/crc.h"

namespace kiv {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills `into` as far as the data goes; returns the bytes delivered, fewer
    // than asked only at the end of the data.
    virtual std::size_t read(std::span<unsigned char> into) = 0;
    // Bytes the source added to the data it delivered so far (a text source
    // puts a CR before each LF). The size cap of the packed form grows by as
    // much, since it is the size of the data as the archive holds it.
    virtual std::uint32_t added_bytes() const { return 0; }
    // The system's reason when the data ended early because a read failed,
    // 0 when they ended because there were no more bytes.
    virtual int read_error() const { return 0; }
};

// A write that failed, with the system's reason (0 when it gave none).
struct WriteFailure {
    int reason = 0;
};

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Takes all of `bytes`. A sink that cannot store them either throws an
    // exception of its owner's (a coder never sees it) or keeps the failure
    // for write_failure() and takes nothing more.
    virtual void write(std::span<const unsigned char> bytes) = 0;
    // The first write that failed, if one did.
    virtual std::optional<WriteFailure> write_failure() const { return std::nullopt; }
};

// Bytes in memory, delivered from the first on.
class SpanSource final : public ByteSource {
  public:
    explicit SpanSource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    std::size_t read(std::span<unsigned char> into) override {
        const std::size_t n = into.size() < bytes_.size() ? into.size() : bytes_.size();
        if (n > 0) std::memcpy(into.data(), bytes_.data(), n);
        bytes_ = bytes_.subspan(n);
        return n;
    }

  private:
    std::span<const unsigned char> bytes_;
};

// The bytes of a stream from where it stands, as it delivers them.
class FileSource final : public ByteSource {
  public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    std::size_t read(std::span<unsigned char> into) override {
        if (file_ == nullptr) return 0;
        const std::size_t got = std::fread(into.data(), 1, into.size(), file_);
        if (got < into.size() && std::ferror(file_) != 0 && error_ == 0) error_ = errno;
        return got;
    }
    int read_error() const override { return error_; }

  private:
    std::FILE* file_;
    int error_ = 0;
};

// The bytes of a file from `offset` to its end, read at their position
// (pread), so that several readers share the file without a common
// position: the same bytes a stream standing at `offset` delivers.
class PositionedSource final : public ByteSource {
  public:
    PositionedSource(int fd, off_t offset) : fd_(fd), at_(offset) {}
    std::size_t read(std::span<unsigned char> into) override {
        std::size_t done = 0;
        while (done < into.size() && error_ == 0 && !ended_) {
            const ssize_t n = pread(fd_, into.data() + done, into.size() - done, at_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno != 0 ? errno : EIO;
            if (n == 0) ended_ = true;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
            at_ += n;
        }
        return done;
    }
    int read_error() const override { return error_; }

  private:
    int fd_;
    off_t at_;
    int error_ = 0;
    bool ended_ = false;
};

// Bytes into a stream; after a write that fails it takes nothing more and
// tells why.
class StreamSink final : public ByteSink {
  public:
    explicit StreamSink(std::FILE* file) : file_(file) {}
    // Out of line (crcio.cpp): a body seen by the coders would change the
    // code the compiler makes for their calls to a sink.
    void write(std::span<const unsigned char> bytes) override;
    std::optional<WriteFailure> write_failure() const override { return failure_; }
    std::FILE* file() const { return file_; }

  private:
    std::FILE* file_;
    std::optional<WriteFailure> failure_;
};

// Another source's bytes with their running CRC-16.
class CrcSource final : public ByteSource {
  public:
    explicit CrcSource(ByteSource& inner) : inner_(inner) {}
    std::size_t read(std::span<unsigned char> into) override {
        const std::size_t n = inner_.read(into);
        crc_ = update_crc(crc_, into.data(), static_cast<unsigned>(n));
        return n;
    }
    std::uint32_t added_bytes() const override { return inner_.added_bytes(); }
    std::uint16_t crc() const { return crc_; }

  private:
    ByteSource& inner_;
    std::uint16_t crc_ = 0;
};

// Collects what it is given.
class VectorSink final : public ByteSink {
  public:
    void write(std::span<const unsigned char> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
};

} // namespace kiv

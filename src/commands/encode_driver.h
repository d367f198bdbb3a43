// The encoding driver of a run: one encoder for every file the run adds,
// with the method settled by the first file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "codec/encoder.h"
#include "common/work_pool.h"

namespace kiv {

// What encoding takes from the run: the method asked for (0 stores), the
// progress line's style and the text conversion.
struct EncodeOptions {
    int method = 0;
    bool quiet = false; // no progress line
    int quiet_mode = 0; // 0: the name and its marks, 1: the name alone
    bool text_mode = false;
    bool euc_mode = false;
};

// The percentage the "Frozen" line shows for a file of `plain_size` bytes
// packed into `coded_size`.
int frozen_ratio(std::int32_t plain_size, std::int32_t coded_size);

// What encoding one file came to.
struct EncodedFile {
    std::uint16_t crc = 0;        // CRC-16 of the data read
    std::uint64_t plain_size = 0; // bytes read
    std::uint64_t coded_size = 0; // bytes written
    int method = 0;               // the method of the run, 0 for stored
};

class EncodeDriver {
  public:
    explicit EncodeDriver(const EncodeOptions& options) : options_(options) {}

    // Compresses `in` (size from its status, not 0) into `out` with the
    // method of the run (settled from the option on the first call, 0 for
    // storing), draws the progress line and returns what it came to. Ends
    // the command with status 207 when the encoder's buffers cannot be had.
    EncodedFile encode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t size, const char* name);
    // Settles the method and makes the encoder now, before workers take
    // their share of memory; false when the encoder cannot be had yet (the
    // first file then tries again, as with one thread).
    bool try_settle();
    // The run's encoder, settled now if it was not (method above 0); ends
    // the command with status 207 when its buffers cannot be had.
    Encoder& encoder();
    // The last file's packed form reached its cap and was cut.
    bool unpackable() const { return unpackable_; }
    // The pool a file of methods 5 to 7 is cut into segments on, when it is
    // large enough (none: every file on this thread); the output is the same
    // either way.
    void set_pool(WorkPool* pool) { pool_ = pool; }

  private:
    EncodeOptions options_;
    WorkPool* pool_ = nullptr;
    int method_ = -1; // -1 before the first file
    std::optional<Encoder> encoder_;
    bool unpackable_ = false;
};

} // namespace kiv

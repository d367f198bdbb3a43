// What the reading and writing objects of the library share: a sink that
// keeps the CRC of what passes, one entry's data decoded by its method, and
// the internal errors turned into the library's.
#pragma once

#include <kiv/kiv.h>

#include <cstdint>
#include <span>

#include "codec/byte_stream.h"
#include "codec/decode.h"
#include "common/crc.h"

namespace kiv {

// The caller's sink behind a coder's, with the running CRC-16 and the
// count of bytes.
class CrcSink final : public ByteSink {
  public:
    explicit CrcSink(const Sink& sink) : sink_(sink) {}
    void write(std::span<const unsigned char> bytes) override {
        crc_ = update_crc(crc_, bytes.data(), bytes.size());
        size_ += bytes.size();
        if (sink_) sink_(bytes);
    }
    std::uint16_t crc() const { return crc_; }
    std::uint64_t size() const { return size_; }

  private:
    const Sink& sink_;
    std::uint16_t crc_ = 0;
    std::uint64_t size_ = 0;
};

// Decodes `packed_size` bytes of `in` of method 0 to 10 into `size` bytes
// for `out` (a stored method copies what there is, up to `size`); returns
// the blocks whose code lengths were no prefix code. Throws std::bad_alloc
// when the dictionary cannot be had.
int decode_entry_data(int method, ByteSource& in, std::uint64_t packed_size, ByteSink& out,
                      std::uint64_t size);

} // namespace kiv

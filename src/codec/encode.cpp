// The encoding driver: file source and sink for the encoder, the method
// settled once per run and the "Freezing"/"Frozen" progress line.
#include "codec/encode.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/codec.h"
#include "codec/crcio.h"
#include "codec/parallel_encode.h"
#include "common/crc.h"
#include "common/messages.h"
#include "common/options.h"

namespace kiv {

namespace {

// The file's bytes through the CRC-checked transfer (text conversion,
// progress marks).
class TransferSource final : public ByteSource {
  public:
    explicit TransferSource(std::FILE* file) : file_(file) {
        // A byte held back by the text conversion belongs to the file
        // before.
        getc_euc_cache = -1;
    }
    std::size_t read(std::span<unsigned char> into) override {
        const std::uint32_t before = origsize;
        const int got = fread_crc(into.data(), static_cast<int>(into.size()), file_);
        added_ += origsize - before;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::uint32_t added_bytes() const override { return added_; }

  private:
    std::FILE* file_;
    std::uint32_t added_ = 0;
};

// The file's bytes through the text conversion alone: the CRC and the
// progress marks are left to the encoder that reads ahead
// (encode_parallel), which knows what the single encoder would have read.
class PlainSource final : public ByteSource {
  public:
    explicit PlainSource(std::FILE* file) : file_(file) { getc_euc_cache = -1; }
    std::size_t read(std::span<unsigned char> into) override {
        if (!text_mode) return std::fread(into.data(), 1, into.size(), file_);
        const std::uint32_t before = origsize;
        const int got = fread_txt(into.data(), static_cast<int>(into.size()), file_);
        added_ += origsize - before;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::uint32_t added_bytes() const override { return added_; }

  private:
    std::FILE* file_;
    std::uint32_t added_ = 0;
};

class FileSink final : public ByteSink {
  public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    void write(std::span<const unsigned char> bytes) override {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            fatal_error("Write error in crcio(putcode)\n");
    }

  private:
    std::FILE* file_;
};

} // namespace

std::uint16_t EncodeDriver::encode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t size,
                                         std::int32_t* plain_size_out, std::int32_t* coded_size_out,
                                         const char* name, char* method_id_out) {
    if (method_ < 0) {
        method_ = compress_method;
        if (method_ > 0) {
            try {
                encoder_.emplace(method_);
            } catch (const std::bad_alloc&) {
                std::exit(207);
            }
        }
    }
    unpackable_ = false;
    crc = 0;

    if (encoder_) {
        start_indicator(name, size, "Freezing", 1 << encoder_->dicbit());
        // The cap grows with the text conversion's added bytes, as the
        // archive's form of the data does.
        origsize = static_cast<std::uint32_t>(size);
        FileSink sink(out);
        EncodeResult result;
        if (threads_ > 1 && method_ != 1 &&
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(size)) >=
                parallel_encode_threshold) {
            PlainSource source(in);
            ParallelEncoding how;
            how.threads = threads_;
            how.progress = [](std::uint64_t read) {
                reading_size = static_cast<std::int32_t>(read);
                put_indicator(reading_size);
            };
            try {
                const ParallelEncodeResult parallel =
                    encode_parallel(method_, source, sink, static_cast<std::uint32_t>(size), how);
                result = parallel.encoded;
                crc = parallel.crc;
                origsize = static_cast<std::uint32_t>(size) + parallel.added;
            } catch (const std::bad_alloc&) {
                std::exit(207);
            }
        } else {
            TransferSource source(in);
            result = encoder_->encode(source, sink, static_cast<std::uint32_t>(size));
        }
        unpackable_ = result.unpackable;
        *coded_size_out = static_cast<std::int32_t>(result.coded_size);
        *plain_size_out = static_cast<std::int32_t>(result.plain_size);
    } else {
        copyfile(in, out, size, COPY_STORE_BINARY);
        *plain_size_out = *coded_size_out = size;
    }

    std::memcpy(method_id_out, "-qz -", 5);
    method_id_out[3] = static_cast<char>('0' + (method_ & 0xFF));

    // Sizes up to 4 GiB; a file that became empty after its size was taken
    // gained nothing. The indicator shows anything above 100 as 100.
    const std::uint64_t plain = static_cast<std::uint32_t>(*plain_size_out);
    const std::uint64_t coded = static_cast<std::uint32_t>(*coded_size_out);
    const std::uint64_t percent = plain == 0 ? 100 : coded * 100 / plain;
    const int ratio = percent > 100 ? 101 : static_cast<int>(percent);
    finish_indicator2(name, "Frozen", ratio);
    return crc;
}

} // namespace kiv

// The encoding driver: file source and sink for the encoder, the method
// settled once per run and the "Freezing"/"Frozen" progress line.
#include "commands/encode_driver.h"

#include <new>

#include <unistd.h>

#include "codec/crcio.h"
#include "codec/parallel_encode.h"
#include "commands/copy_failure.h"
#include "commands/progress.h"
#include "common/error.h"
#include "common/messages.h"
#include "format/header.h"

namespace kiv {

namespace {

// The file's bytes through the text conversion alone: the CRC and the
// progress marks are left to the encoder that reads ahead
// (encode_parallel), which knows what the single encoder would have read.
class PlainSource final : public ByteSource {
  public:
    PlainSource(Transfer& transfer, bool text, std::FILE* file)
        : transfer_(transfer), text_(text), file_(file) {}
    std::size_t read(std::span<unsigned char> into) override {
        if (!text_) return std::fread(into.data(), 1, into.size(), file_);
        const int got = transfer_.fread_txt(into.data(), static_cast<int>(into.size()), file_);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::uint32_t added_bytes() const override { return transfer_.added_bytes(); }

  private:
    Transfer& transfer_;
    bool text_;
    std::FILE* file_;
};

class FileSink final : public ByteSink {
  public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    void write(std::span<const unsigned char> bytes) override {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            fatal_error("Write error in crcio(putcode)\n", errno);
    }

  private:
    std::FILE* file_;
};

} // namespace

int frozen_ratio(std::int32_t plain_size, std::int32_t coded_size) {
    // Sizes up to 4 GiB; a file that became empty after its size was taken
    // gained nothing. The line shows anything above 100 as 100.
    const std::uint64_t plain = static_cast<std::uint32_t>(plain_size);
    const std::uint64_t coded = static_cast<std::uint32_t>(coded_size);
    const std::uint64_t percent = plain == 0 ? 100 : coded * 100 / plain;
    return percent > 100 ? 101 : static_cast<int>(percent);
}

bool EncodeDriver::try_settle() {
    if (method_ >= 0) return true;
    if (options_.method > 0) {
        try {
            encoder_.emplace(options_.method);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    method_ = options_.method;
    return true;
}

Encoder& EncodeDriver::encoder() {
    if (method_ < 0 && !try_settle()) throw_exit(207);
    return *encoder_;
}

EncodedFile EncodeDriver::encode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t size,
                                       const char* name) {
    if (method_ < 0) {
        method_ = options_.method;
        if (method_ > 0) {
            try {
                encoder_.emplace(method_);
            } catch (const std::bad_alloc&) {
                throw_exit(207);
            }
        }
    }
    unpackable_ = false;

    ProgressLine progress(options_.quiet, options_.quiet_mode);
    Transfer transfer({options_.text_mode, options_.euc_mode}, &progress);
    EncodedFile encoded;
    encoded.method = method_;
    if (encoder_) {
        progress.start(name, size, "Freezing", 1 << encoder_->dicbit());
        FileSink sink(out);
        // The cap grows with the text conversion's added bytes, as the
        // archive's form of the data does.
        EncodeResult result;
        bool done = false;
        bool rewound = false;
        long reached = 0;
        if (pool_ != nullptr && splits_into_segments(method_, static_cast<std::uint32_t>(size))) {
            const long in_at = std::ftell(in);
            const long out_at = std::ftell(out);
            PlainSource source(transfer, options_.text_mode, in);
            ParallelEncoding how;
            how.pool = pool_;
            how.progress = [&progress](std::uint64_t read) {
                progress.advance(static_cast<std::int32_t>(read));
            };
            try {
                const ParallelEncodeResult parallel =
                    encode_parallel(method_, source, sink, static_cast<std::uint32_t>(size), how);
                result = parallel.encoded;
                encoded.crc = parallel.crc;
                done = true;
            } catch (const std::bad_alloc&) {
                // No memory for the segments: the file once more on this
                // thread alone, as one thread packs it. The marks drawn so
                // far are marks it draws too.
                if (std::fflush(out) != 0) fatal_error("Write error in crcio(putcode)\n", errno);
                reached = std::ftell(out);
                if (in_at < 0 || out_at < 0 || reached < 0 ||
                    std::fseek(in, in_at, SEEK_SET) != 0 || std::fseek(out, out_at, SEEK_SET) != 0)
                    throw_exit(207);
                rewound = true;
            }
        }
        if (!done) {
            Transfer single({options_.text_mode, options_.euc_mode}, &progress);
            TransferSource source(single, in);
            result = encoder_->encode(source, sink, static_cast<std::uint32_t>(size));
            encoded.crc = single.crc();
            // What the attempt wrote past the data goes.
            if (rewound) {
                if (std::fflush(out) != 0) fatal_error("Write error in crcio(putcode)\n", errno);
                const long end = std::ftell(out);
                if (end < 0 || (end < reached && ftruncate(fileno(out), end) != 0))
                    fatal_error("Write error in crcio(putcode)\n", errno);
            }
        }
        overlong_code_note(result.overlong_codes);
        unpackable_ = result.unpackable;
        encoded.coded_size = result.coded_size;
        encoded.plain_size = result.plain_size;
    } else {
        end_on_failed_copy(transfer.copyfile(in, out, size, COPY_STORE_BINARY));
        encoded.crc = transfer.crc();
        encoded.plain_size = encoded.coded_size = static_cast<std::uint32_t>(size);
    }

    progress.finish_ratio(name, "Frozen",
                          frozen_ratio(static_cast<std::int32_t>(encoded.plain_size),
                                       static_cast<std::int32_t>(encoded.coded_size)));
    return encoded;
}

} // namespace kiv

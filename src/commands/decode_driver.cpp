/*
 * Decodes one entry's data, stored or compressed, and reports its CRC. The core is decode_data,
 * which chooses a plain copy or a Decoder by method and passes the bytes through the caller's
 * Transfer, where the CRC builds up. Around it, decode_entry adds what a command reading a stream
 * needs: the progress line, the stream source and an observer that prints messages. Callers that
 * want just the CRC use decode_lzhuf.
 */
#include "commands/decode_driver.h"

#include <cerrno>
#include <memory>
#include <new>

#include "codec/byte_stream.h"
#include "codec/crcio.h"
#include "codec/decode.h"
#include "commands/copy_failure.h"
#include "commands/progress.h"
#include "common/error.h"
#include "common/messages.h"
#include "format/methods.h"

namespace kiv {

namespace {

class MessageObserver final : public DecodeObserver {
  public:
    void bad_table() override {
        // A stale errno from earlier I/O must not add a system reason here.
        error("make_table()", "Bad table (5)\n", 0);
    }
};

// Decoded bytes through a transfer (CRC, text conversion) into a file, or
// nowhere (a null file) in test mode, as a decoder's sink; a failed write
// ends the command.
class TransferSink final : public ByteSink {
  public:
    TransferSink(Transfer& transfer, std::FILE* file) : transfer_(transfer), file_(file) {}
    void write(std::span<const unsigned char> bytes) override {
        if (const auto failure =
                transfer_.fwrite_crc(bytes.data(), static_cast<int>(bytes.size()), file_))
            throw_fatal("File write error\n", failure->reason);
    }

  private:
    Transfer& transfer_;
    std::FILE* file_;
};

} // namespace

DecodeOptions decode_options(const Settings& settings) {
    // Filled by position, so the order must match the fields of DecodeOptions; swapped bools would
    // still compile.
    return {settings.quiet, settings.quiet_mode, settings.text_mode, settings.euc_mode,
            settings.verify_mode};
}

int decode_progress_block(int method) {
    // For example, a method with 13 dictionary bits gets a mark every 1 << 13 = 8192 bytes.
    return is_stored_method(method) ? 2048 : 1 << decoding_dictionary_bits(method);
}

DecodeResult decode_data(ByteSource& in, std::FILE* out, std::int32_t plain_size,
                         std::int32_t coded_size, int method, Transfer& transfer,
                         DecodeObserver& observer) {
    DecodeResult result;
    if (is_stored_method(method)) {
        StreamSink sink(out);
        // With a null sink the bytes still pass through the transfer, so the CRC taken below holds
        // in test mode too.
        end_on_failed_copy(
            transfer.copy(in, out != nullptr ? &sink : nullptr, plain_size, COPY_EXTRACT));
    } else {
        const int dict_bits = decoding_dictionary_bits(method);
        result.dict_bits = dict_bits;
        try {
            auto decoder = std::make_unique<Decoder>();
            decoder->observer = &observer;
            TransferSink sink(transfer, out);
            decoder->decode(method, dict_bits, in, static_cast<std::uint32_t>(coded_size), sink,
                            static_cast<std::uint32_t>(plain_size));
            result.untaken = decoder->compsize;
        } catch (const std::bad_alloc&) {
            // The status matters: run_entry_job looks for ENOMEM to put the entry off until its
            // turn, and rethrows other statuses.
            throw_exit(ENOMEM);
        }
    }
    result.crc = transfer.crc();
    return result;
}

DecodeResult decode_entry(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                          std::int32_t coded_size, const char* name, int method,
                          const DecodeOptions& options) {
    const bool verify_mode = options.verify_mode;
    ProgressLine progress(options.quiet, options.quiet_mode);
    // Declared after the progress line, whose address it is given, and so destroyed before it.
    Transfer transfer({options.text_mode, options.euc_mode}, &progress);
    progress.start(name, plain_size, verify_mode ? "Testing " : "Melting ",
                   decode_progress_block(method));
    FileSource source(in);
    MessageObserver observer;
    const DecodeResult result = decode_data(source, verify_mode ? nullptr : out, plain_size,
                                            coded_size, method, transfer, observer);
    // Both labels are padded to eight characters, the width of those given to start.
    progress.finish(name, verify_mode ? "Tested  " : "Melted  ");
    return result;
}

std::uint16_t decode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                           std::int32_t coded_size, const char* name, int method,
                           const DecodeOptions& options) {
    return decode_entry(in, out, plain_size, coded_size, name, method, options).crc;
}

} // namespace kiv

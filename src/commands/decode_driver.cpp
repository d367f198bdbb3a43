#include "commands/decode_driver.h"

#include <cerrno>
#include <memory>
#include <new>

#include "codec/crcio.h"
#include "codec/decode.h"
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

} // namespace

DecodeOptions decode_options(const Settings& settings) {
    return {settings.quiet, settings.quiet_mode, settings.text_mode, settings.euc_mode,
            settings.verify_mode};
}

int decode_progress_block(int method) {
    return is_stored_method(method) ? 2048 : 1 << decoding_dictionary_bits(method);
}

DecodeResult decode_entry(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                          std::int32_t coded_size, const char* name, int method,
                          const DecodeOptions& options) {
    const bool verify_mode = options.verify_mode;
    const char* const start_message = verify_mode ? "Testing " : "Melting ";
    std::FILE* const destination = verify_mode ? nullptr : out;
    ProgressLine progress(options.quiet, options.quiet_mode);
    Transfer transfer({options.text_mode, options.euc_mode}, &progress);
    DecodeResult result;
    if (is_stored_method(method)) {
        progress.start(name, plain_size, start_message, decode_progress_block(method));
        transfer.copyfile(in, destination, plain_size, COPY_EXTRACT);
    } else {
        const int dict_bits = decoding_dictionary_bits(method);
        progress.start(name, plain_size, start_message, decode_progress_block(method));
        result.dict_bits = dict_bits;
        try {
            auto decoder = std::make_unique<Decoder>();
            MessageObserver observer;
            decoder->observer = &observer;
            FileSource source(in);
            TransferSink sink(transfer, destination);
            decoder->decode(method, dict_bits, source, static_cast<std::uint32_t>(coded_size), sink,
                            static_cast<std::uint32_t>(plain_size));
            result.untaken = decoder->compsize;
        } catch (const std::bad_alloc&) {
            throw_exit(ENOMEM);
        }
    }
    progress.finish(name, verify_mode ? "Tested  " : "Melted  ");
    result.crc = transfer.crc();
    return result;
}

std::uint16_t decode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t plain_size,
                           std::int32_t coded_size, const char* name, int method,
                           const DecodeOptions& options) {
    return decode_entry(in, out, plain_size, coded_size, name, method, options).crc;
}

} // namespace kiv

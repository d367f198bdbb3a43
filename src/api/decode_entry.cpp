// One entry's data decoded by its method, for the reader and decompress().
#include <cstdint>
#include <limits>
#include <memory>

#include "api/api_support.h"
#include "codec/crcio.h"
#include "format/methods.h"

namespace kiv {

int decode_entry_data(int method, ByteSource& in, std::uint64_t packed_size, ByteSink& out,
                      std::uint64_t size) {
    if (is_stored_method(method)) {
        // The bytes as they are (the sink keeps their CRC). Data that end
        // early are no error here: the size and the CRC show them.
        Transfer transfer;
        const std::uint64_t most = std::numeric_limits<std::int64_t>::max();
        const CopyResult copied =
            transfer.copy(in, &out, static_cast<std::int64_t>(size < most ? size : most),
                          COPY_ARCHIVE_BYTES, ShortBlock::pass);
        if (copied.end == CopyEnd::read_failed) throw Error("file read error", copied.reason);
        return 0;
    }
    CountingTables tables;
    const auto decoder = std::make_unique<Decoder>();
    decoder->observer = &tables;
    decoder->decode(method, decoding_dictionary_bits(method), in,
                    static_cast<std::uint32_t>(packed_size), out, static_cast<std::uint32_t>(size));
    return tables.count;
}

} // namespace kiv

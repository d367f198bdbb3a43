// One entry's data decoded by its method, for the reader and decompress().
#include <array>
#include <memory>

#include "api/api_support.h"
#include "format/methods.h"

namespace kiv {

int decode_entry_data(int method, ByteSource& in, std::uint64_t packed_size, ByteSink& out,
                      std::uint64_t size) {
    if (is_stored_method(method)) {
        std::array<unsigned char, 16384> block;
        while (size > 0) {
            const std::size_t want =
                size < block.size() ? static_cast<std::size_t>(size) : block.size();
            const std::size_t got = in.read(std::span(block.data(), want));
            if (got == 0) break;
            out.write(std::span<const unsigned char>(block.data(), got));
            size -= got;
        }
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

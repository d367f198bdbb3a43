// The functions of include/kiv/kiv.h over the encoder, the decoder and the
// header reader.
#include <kiv/kiv.h>

#include <memory>

#include "codec/byte_stream.h"
#include "codec/decode.h"
#include "codec/encoder.h"
#include "common/crc.h"
#include "common/error.h"
#include "format/archive_open.h"
#include "format/header.h"
#include "format/methods.h"

namespace kiv {

namespace {

// Takes the CRC of the decoded bytes on their way to the caller's function. It keeps only a
// reference to that function, which must outlive the sink.
class FunctionSink final : public ByteSink {
  public:
    explicit FunctionSink(const std::function<void(std::span<const unsigned char>)>& sink)
        : sink_(sink) {}
    void write(std::span<const unsigned char> bytes) override {
        crc_ = update_crc(crc_, bytes.data(), bytes.size());
        sink_(bytes);
    }
    std::uint16_t crc() const { return crc_; }

  private:
    const std::function<void(std::span<const unsigned char>)>& sink_;
    std::uint16_t crc_ = 0;
};

} // namespace

// The encoder pulls the data through the CRC source, so the CRC is asked for only after `encode`.
// The input's size is the cap on the packed form.
Compressed compress(std::span<const unsigned char> data, int method) {
    Encoder encoder(method);
    SpanSource plain(data);
    CrcSource in(plain);
    VectorSink out;
    const EncodeResult result = encoder.encode(in, out, static_cast<std::uint32_t>(data.size()));
    Compressed compressed;
    compressed.packed = out.bytes();
    compressed.crc = in.crc();
    // A cut form is incomplete, so it never counts as smaller. Equal sizes do not count either,
    // and empty input gives false.
    compressed.smaller = !result.unpackable && result.coded_size < result.plain_size;
    return compressed;
}

// Pieces reach `sink` before the final CRC is known; it is returned for the caller to compare.
std::uint16_t decompress(std::span<const unsigned char> packed, int method, std::size_t size,
                         const std::function<void(std::span<const unsigned char>)>& sink) {
    const auto decoder = std::make_unique<Decoder>();
    SpanSource in(packed);
    FunctionSink out(sink);
    decoder->decode(method, decoding_dictionary_bits(method), in,
                    static_cast<std::uint32_t>(packed.size()), out,
                    static_cast<std::uint32_t>(size));
    return out.crc();
}

// Returns the number of entries visited, including the one at which `visit` returned false; that
// entry's data is not skipped.
int walk_headers(std::FILE* archive, const std::function<bool(const EntryInfo&)>& visit) {
    int visited = 0;
    EntryHeader header{};
    while (get_header(archive, &header, false) != 0) {
        EntryInfo info;
        info.name = header.name;
        // Copies exactly five characters, so the field needs no terminator.
        info.method.assign(header.method, 5);
        info.packed_size = static_cast<std::uint32_t>(header.packed_size);
        info.original_size = static_cast<std::uint32_t>(header.original_size);
        info.crc = header.crc;
        info.header_level = header.header_level;
        ++visited;
        if (!visit(info)) break;
        if (!skip_entry_data(archive, info.packed_size, archive != stdin))
            throw_fatal("file read error\n", errno);
    }
    return visited;
}

} // namespace kiv

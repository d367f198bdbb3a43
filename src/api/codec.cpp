// The codec calls of include/kiv/kiv.h over the encoder and the decoder, and
// the method names from the header reader's table.
#include <kiv/kiv.h>

#include <memory>
#include <stdexcept>

#include "api/api_support.h"
#include "codec/byte_stream.h"
#include "codec/decode.h"
#include "codec/encoder.h"
#include "format/methods.h"

namespace kiv {

// The number is the index into the table. The negative test comes first because the cast to size_t
// would turn -1 into a huge index.
std::string_view method_name(int method) {
    if (method < 0 || method >= static_cast<int>(methods.size()))
        throw std::invalid_argument("kiv: no method " + std::to_string(method));
    return methods[static_cast<std::size_t>(method)].identifier;
}

// Compares the whole identifier exactly and returns its table index, or -1 when none matches, a
// value that method_name() refuses by throwing.
int method_number(std::string_view name) {
    for (std::size_t i = 0; i < methods.size(); ++i)
        if (name == methods[i].identifier) return static_cast<int>(i);
    return -1;
}

// Storing needs no encoder, so it is allowed beside the encoder's methods; compress() asks only
// is_encoder_method() and so refuses method 0.
bool can_compress(int method) {
    return method == QZ0_METHOD_NUM || is_encoder_method(method);
}

bool can_decompress(int method) {
    return method >= 0 && static_cast<std::size_t>(method) < methods.size() &&
           methods[static_cast<std::size_t>(method)].family != MethodFamily::no_data;
}

Compressed compress(std::span<const unsigned char> data, int method) {
    if (!is_encoder_method(method))
        throw std::invalid_argument("kiv::compress: method " + std::to_string(method) +
                                    " cannot be written (1, 5, 6 or 7)");
    Encoder encoder(method);
    SpanSource plain(data);
    // Sits between the data and the encoder, so the CRC is that of the plain bytes and is complete
    // only after encode() has run.
    CrcSource in(plain);
    VectorSink out;
    const EncodeResult result = encoder.encode(in, out, static_cast<std::uint32_t>(data.size()));
    Compressed compressed;
    compressed.packed = out.bytes();
    compressed.crc = in.crc();
    // Equal size does not count as smaller: 100 bytes coded into 100 give false. The packed bytes
    // are returned either way.
    compressed.smaller = !result.unpackable && result.coded_size < result.plain_size;
    return compressed;
}

// The CRC returned is that of the decoded bytes; with no expected value to hand, comparing it is
// left to the caller.
std::uint16_t decompress(std::span<const unsigned char> packed, int method, std::size_t size,
                         const Sink& sink) {
    if (!can_decompress(method))
        throw std::invalid_argument("kiv::decompress: method " + std::to_string(method) +
                                    " cannot be decoded (0 to 10)");
    SpanSource in(packed);
    CrcSink out(sink);
    decode_entry_data(method, in, packed.size(), out, size);
    return out.crc();
}

} // namespace kiv

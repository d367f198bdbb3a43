#include "codec/decode.h"

namespace kiv {

std::uint16_t decode_lzhuf(std::FILE*, std::FILE*, std::int32_t, std::int32_t, const char*, int) {
    return 0;
}
void decode(CodecRequest*) {}

} // namespace kiv

#include "codec/huffman.h"

namespace kiv {

void make_table(std::int16_t, const std::uint8_t*, std::int16_t, std::uint16_t*) {}

} // namespace kiv

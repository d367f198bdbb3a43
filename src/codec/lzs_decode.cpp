/*
 * Gives both decoders start calls that keep no state and decode calls that return 0 without
 * consuming input.
 */
#include "codec/lzs_decode.h"

namespace kiv {

void decode_start_lzs() {}
std::uint16_t decode_c_lzs() { return 0; }
std::uint16_t decode_p_lzs() { return 0; }
void decode_start_lz5() {}
std::uint16_t decode_c_lz5() { return 0; }
std::uint16_t decode_p_lz5() { return 0; }

} // namespace kiv

// Plain LZSS decoders of "-lzs-" and "-lz5-".
#pragma once

#include <cstdint>

namespace kiv {

void decode_start_lzs();
std::uint16_t decode_c_lzs();
std::uint16_t decode_p_lzs();
void decode_start_lz5();
std::uint16_t decode_c_lz5();
std::uint16_t decode_p_lz5();

} // namespace kiv

// Static Huffman blocks of "-qz4-" to "-qz7-": reading.
#pragma once

#include <cstdint>

namespace kiv {

void decode_start_st1();
std::uint16_t decode_c_st1();
std::uint16_t decode_p_st1();
void read_pt_len(std::int16_t nn, std::int16_t nbit, std::int16_t i_special);
void read_c_len();

} // namespace kiv

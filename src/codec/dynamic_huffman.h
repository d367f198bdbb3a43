// Adaptive Huffman coding of "-qz1-" (literals and lengths) and "-qz2-"
// (positions too).
#pragma once

#include <cstdint>

namespace kiv {

void start_c_dyn();
void start_p_dyn();
void encode_start_fix();
void decode_start_fix();
void decode_start_dyn();
std::uint16_t decode_c_dyn();
std::uint16_t decode_p_dyn();
void encode_c_dyn(unsigned c);
void output_dyn(unsigned c, unsigned p);
void encode_end_dyn();

} // namespace kiv

// "-qz3-" static trees and the fixed position codes of "-qz1-".
#pragma once

#include <cstdint>

namespace kiv {

void encode_p_st0(std::uint16_t p);
std::uint16_t decode_p_st0();
void decode_start_st0();
std::uint16_t decode_c_st0();
void ready_made(int row);
void read_tree_c();
void read_tree_p();

} // namespace kiv

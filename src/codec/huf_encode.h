// Static Huffman blocks of "-qz5-" to "-qz7-": writing.
#pragma once

#include <cstdint>

namespace kiv {

unsigned char* alloc_buf();
void encode_start_st1();
void output_st1(std::uint16_t c, std::uint16_t p);
void encode_end_st1();
void send_block();
int make_tree(int nparm, std::uint16_t* freqparm, std::uint8_t* lenparm, std::uint16_t* codeparm);

} // namespace kiv

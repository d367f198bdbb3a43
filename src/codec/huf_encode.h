// Static Huffman blocks of "-qz5-" to "-qz7-": writing.
#pragma once

#include <cstdint>

namespace kiv {

// The block buffer: groups of a flag byte (bit set = match, most significant
// bit first) and up to eight codes, a literal as one byte, a match as its C
// symbol less 256 and the position's high and low byte. Allocated once per
// process by `alloc_buf`.
extern unsigned char* buf;
extern std::uint32_t bufsiz;

// Allocates `buf` (32768 bytes, or smaller steps of nine tenths down to
// 4096); null when none could be had.
unsigned char* alloc_buf();
void encode_start_st1();
void output_st1(std::uint16_t c, std::uint16_t p);
void encode_end_st1();
void send_block();

// Block-head writers, used by `send_block`.
void count_t_freq();
void write_pt_len(int nn, int nbit, int special);
void write_c_len();
void encode_c(int c);
void encode_p(std::uint16_t p);

// Builds a length-limited (16 bits) canonical code for `nparm` symbols.
// `freqparm` needs room for 2 * nparm - 1 entries (node weights go above the
// symbols). Returns the root node (>= nparm) when two or more symbols occur,
// otherwise the single symbol (0 when none occurs) with length and code 0.
// Writes "17" to standard error when the length limit had to be enforced.
int make_tree(int nparm, std::uint16_t* freqparm, std::uint8_t* lenparm, std::uint16_t* codeparm);

} // namespace kiv

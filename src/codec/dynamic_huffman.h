// Adaptive Huffman coding of "-qz1-" (literals and lengths) and "-qz2-"
// (positions too). Writer and reader start from the same tree and update it
// identically after every symbol, so no code table is ever sent.
#pragma once

#include <array>
#include <cstdint>

namespace kiv {

namespace dynamic_huffman {

constexpr int N_CHAR = 314;                   // character/length symbols of "-qz1-", the larger set
constexpr int ROOT_C = 0;                     // root of the character tree
constexpr int ROOT_P = 2 * N_CHAR;            // root of the position tree, 628
constexpr int NP_DYN = 128;                   // position symbols of "-qz2-" at most
constexpr int TREESIZE = ROOT_P + 2 * NP_DYN; // 884 positions for both trees

// The two trees, written by the start functions and the updates. A leaf's
// `child` is the complement of its symbol (position symbol p as N_CHAR + p);
// an inner node's `child` c means children at c and c - 1. Positions of
// equal weight form a block whose lowest position is its `edge`.
extern std::array<std::uint16_t, TREESIZE> freq;
extern std::array<std::int16_t, TREESIZE> child;
extern std::array<std::int16_t, TREESIZE> parent;
extern std::array<std::int16_t, TREESIZE> block;
extern std::array<std::int16_t, TREESIZE> edge;
extern std::array<std::int16_t, TREESIZE> stock; // block numbers; free from `avail` on
extern std::array<std::int16_t, N_CHAR + NP_DYN> s_node;
extern int avail;
extern int n1;                  // escape symbol; 512 when there is none
extern int most_p;              // last position of the position tree
extern std::uint16_t total_p;   // true weight of the position tree
extern std::uint32_t nn;        // dictionary size, bounds the position alphabet
extern std::uint32_t nextcount; // output count that creates the next position symbol

} // namespace dynamic_huffman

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

// Tree maintenance, shared by writer and reader.
void update_c(int s);
void update_p(int s);
int swap_inc(int p);
void reconst(int first, int end);
void make_new_node(int s);

} // namespace kiv

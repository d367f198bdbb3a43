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

} // namespace dynamic_huffman

// The two trees, written by the start functions and the updates. A leaf's
// `child` is the complement of its symbol (position symbol p as N_CHAR + p);
// an inner node's `child` c means children at c and c - 1. Positions of
// equal weight form a block whose lowest position is its `edge`. Writer and
// reader each own one.
struct AdaptiveTrees {
    static constexpr int N_CHAR = dynamic_huffman::N_CHAR;
    static constexpr int ROOT_C = dynamic_huffman::ROOT_C;
    static constexpr int ROOT_P = dynamic_huffman::ROOT_P;
    static constexpr int NP_DYN = dynamic_huffman::NP_DYN;
    static constexpr int TREESIZE = dynamic_huffman::TREESIZE;

    std::array<std::uint16_t, TREESIZE> freq{};
    std::array<std::int16_t, TREESIZE> child{};
    std::array<std::int16_t, TREESIZE> parent{};
    std::array<std::int16_t, TREESIZE> block{};
    std::array<std::int16_t, TREESIZE> edge{};
    std::array<std::int16_t, TREESIZE> stock{}; // block numbers; free from `avail` on
    std::array<std::int16_t, N_CHAR + NP_DYN> s_node{};
    int n_max = 0; // character/length symbols
    int avail = 0;
    int n1 = 0;                  // escape symbol; 512 when there is none
    int most_p = 0;              // last position of the position tree
    std::uint16_t total_p = 0;   // true weight of the position tree
    std::uint32_t nn = 0;        // dictionary size, bounds the position alphabet
    std::uint32_t nextcount = 0; // output count that creates the next position symbol

    // The character tree of `symbols` leaves; `maxmatch` decides whether
    // the escape symbol exists.
    void start_c(int symbols, int maxmatch);
    // The position tree for a dictionary of 2^dicbit bytes.
    void start_p(int dicbit);
    void update_c(int s);
    void update_p(int s);
    int swap_inc(int p);
    void reconst(int first, int end);
    void make_new_node(int s);

  private:
    std::int16_t new_block() { return stock[avail++]; }
    void free_block(std::int16_t b) { stock[--avail] = b; }
    void attach(std::int16_t node, int at);
};

} // namespace kiv

// Adaptive Huffman trees of "-qz1-" and "-qz2-".
//
// Both trees share one set of arrays: the character tree at positions 0 to
// 2 * n_max - 2, the position tree from ROOT_P on. Positions are ordered by
// weight (the root first, weights never increase towards higher positions),
// and runs of equal weight form blocks whose leader (lowest position) is
// found in one step through `edge`. Raising a node's weight exchanges it with
// its block's leader and moves it to the block in front, so each update costs
// constant work per level. The bit taken at a node is the parity of its
// position: 1 leads to the odd child c - 1, 0 to the even child c.
//
// Writer and reader stay in step only if every exchange happens exactly as
// here. No live block number may sit just past the last node of a tree:
// swap_inc looks there to see whether a block goes on.
#include "codec/dynamic_huffman.h"

#include <algorithm>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/static_trees.h"

namespace kiv {

using namespace dynamic_huffman;

namespace {

constexpr std::uint16_t RESCALE_WEIGHT = 0x8000;
constexpr std::uint16_t HELD_ROOT_WEIGHT = 0xFFFF; // position root once it has two leaves
constexpr std::uint32_t NO_MORE_NODES = 0xFFFFFFFF;
constexpr int POSITION_STEP = 64; // bytes of output per position symbol, 6 low bits sent plain

} // namespace

// Records that the subtree whose root is `node` (a `child` value) now hangs
// at position `at`.
void AdaptiveTrees::attach(std::int16_t node, int at) {
    if (node >= 0) {
        parent[node] = parent[node - 1] = static_cast<std::int16_t>(at);
    } else {
        s_node[~node] = static_cast<std::int16_t>(at);
    }
}

void AdaptiveTrees::start_c(int symbols, int maxmatch) {
    n_max = symbols;
    n1 = n_max >= maxmatch + 256 - THRESHOLD + 1 ? 512 : n_max - 1;
    // The whole pool, so that fresh block numbers stay distinct however many
    // blocks the two trees hold together.
    for (int i = 0; i < TREESIZE; ++i) stock[i] = static_cast<std::int16_t>(i);
    std::fill_n(block.begin(), ROOT_P, 0);

    // Leaves in block 1, symbol 0 at the highest position.
    for (int i = 0; i < n_max; ++i) {
        const int j = 2 * n_max - 2 - i;
        freq[j] = 1;
        child[j] = static_cast<std::int16_t>(~i);
        s_node[i] = static_cast<std::int16_t>(j);
        block[j] = 1;
    }
    avail = 2;
    edge[1] = static_cast<std::int16_t>(n_max - 1);

    // Inner nodes laid out like a heap: the children of j are 2j + 1, 2j + 2.
    int i = 2 * n_max - 2;
    for (int j = n_max - 2; j >= 0; --j, i -= 2) {
        freq[j] = static_cast<std::uint16_t>(freq[i] + freq[i - 1]);
        child[j] = static_cast<std::int16_t>(i);
        parent[i] = parent[i - 1] = static_cast<std::int16_t>(j);
        block[j] = freq[j] == freq[j + 1] ? block[j + 1] : new_block();
        edge[block[j]] = static_cast<std::int16_t>(j);
    }
}

void AdaptiveTrees::start_p(int dicbit) {
    // The region past the last position node must hold no live block number
    // (swap_inc reads it), whatever an earlier entry left there.
    std::fill(block.begin() + ROOT_P, block.end(), 0);
    freq[ROOT_P] = 1;
    child[ROOT_P] = ~N_CHAR;
    s_node[N_CHAR] = ROOT_P;
    block[ROOT_P] = new_block();
    edge[block[ROOT_P]] = ROOT_P;
    most_p = ROOT_P;
    total_p = 0;
    // The position tree has room for NP_DYN symbols, that is an 8192-byte
    // dictionary; a wider one gains no further symbols.
    nn = dicbit < 13 ? 1u << dicbit : static_cast<std::uint32_t>(NP_DYN * POSITION_STEP);
    nextcount = POSITION_STEP;
}

// Walks from the inner node whose `child` value is `c` down to a leaf,
// taking one bit per level from the stream, and returns the leaf's `child`
// value. Bits are peeked from a copy of bitbuf and consumed once at the
// end, or 16 at a time for codes longer than that.
std::int16_t Decoder::walk_down(std::int16_t c) {
    std::uint16_t bits = bitbuf;
    std::uint8_t taken = 0;
    while (c > 0) {
        c = trees.child[c - (bits >> 15)];
        bits = static_cast<std::uint16_t>(bits << 1);
        if (++taken == 16) {
            fillbuf(16);
            bits = bitbuf;
            taken = 0;
        }
    }
    fillbuf(taken);
    return c;
}

void Decoder::decode_start_fix() {
    n_max = 314;
    maxmatch = 60;
    init_getbits();
    st0_np = 64;
    start_c_dyn();
    ready_made(0, st0_np);
    make_table(64, pt_len.data(), PT_TABLE_BITS, pt_table.data());
}

void Decoder::decode_start_dyn() {
    n_max = 286;
    maxmatch = 256;
    init_getbits();
    start_c_dyn();
    start_p_dyn();
}

int AdaptiveTrees::swap_inc(int p) {
    const std::int16_t b = block[p];
    const int q = edge[b];
    if (q != p) {
        // Exchange the subtrees at p and its leader q; the node now at q
        // leaves the block.
        const std::int16_t moved_to_q = child[p];
        const std::int16_t moved_to_p = child[q];
        child[p] = moved_to_p;
        child[q] = moved_to_q;
        attach(moved_to_p, p);
        attach(moved_to_q, q);
        p = q;
    } else if (block[p + 1] != b) {
        // Alone in its block: the block moves up with it, or dissolves into
        // the block in front.
        if (++freq[p] == freq[p - 1]) {
            block[p] = block[p - 1];
            free_block(b);
        }
        return parent[p];
    }
    // p leads block b and leaves it for the block in front or a new one.
    ++edge[b];
    if (++freq[p] == freq[p - 1]) {
        block[p] = block[p - 1];
    } else {
        block[p] = new_block();
        edge[block[p]] = static_cast<std::int16_t>(p);
    }
    return parent[p];
}

void AdaptiveTrees::update_c(int s) {
    if (freq[ROOT_C] == RESCALE_WEIGHT) reconst(ROOT_C, 2 * n_max - 1);
    ++freq[ROOT_C];
    for (int p = s_node[s]; p != ROOT_C;) p = swap_inc(p);
}

void AdaptiveTrees::update_p(int s) {
    if (total_p == RESCALE_WEIGHT) {
        reconst(ROOT_P, most_p + 1);
        total_p = freq[ROOT_P];
        freq[ROOT_P] = HELD_ROOT_WEIGHT;
    }
    // Tested before each step: while the tree is a single leaf, that leaf
    // is the root and there is nothing to walk.
    for (int p = s_node[N_CHAR + s]; p != ROOT_P;) p = swap_inc(p);
    ++total_p;
}

void AdaptiveTrees::reconst(int first, int end) {
    // Halve the leaves' weights, keeping their order, into first to j - 1;
    // every block goes back to the pool (through its leader).
    int j = first;
    for (int i = first; i < end; ++i) {
        if (child[i] < 0) {
            freq[j] = static_cast<std::uint16_t>((freq[i] + 1u) / 2);
            child[j] = child[i];
            ++j;
        }
        if (edge[block[i]] == i) free_block(block[i]);
    }

    // Rebuild from the end: each new inner node joins the pair at l, l + 1
    // and goes in front of every leaf not heavier than it.
    --j;
    int i = end - 1;
    int l = end - 2;
    while (i >= first) {
        while (i >= l) {
            freq[i] = freq[j];
            child[i] = child[j];
            --i;
            --j;
        }
        const unsigned f = freq[l] + freq[l + 1];
        int k = first;
        while (f < freq[k]) ++k;
        while (j >= k) {
            freq[i] = freq[j];
            child[i] = child[j];
            --i;
            --j;
        }
        freq[i] = static_cast<std::uint16_t>(f);
        child[i] = static_cast<std::int16_t>(l + 1);
        --i;
        l -= 2;
    }

    // Links and blocks.
    unsigned f = 0;
    std::int16_t current = 0;
    for (i = first; i < end; ++i) {
        attach(child[i], i);
        if (freq[i] != f) {
            current = new_block();
            edge[current] = static_cast<std::int16_t>(i);
            f = freq[i];
        }
        block[i] = current;
    }
}

void AdaptiveTrees::make_new_node(int s) {
    // Split the last node, always a leaf: it moves to r, and the new symbol
    // gets the leaf q with weight 0.
    const int r = most_p + 1;
    const int q = most_p + 2;
    child[r] = child[most_p];
    s_node[~child[r]] = static_cast<std::int16_t>(r);
    freq[r] = freq[most_p];
    block[r] = block[most_p];
    child[q] = static_cast<std::int16_t>(~(N_CHAR + s));
    freq[q] = 0;
    child[most_p] = static_cast<std::int16_t>(q);
    if (most_p == ROOT_P) {
        freq[ROOT_P] = HELD_ROOT_WEIGHT;
        ++edge[block[ROOT_P]];
    }
    parent[r] = parent[q] = static_cast<std::int16_t>(most_p);
    block[q] = new_block();
    edge[block[q]] = static_cast<std::int16_t>(q);
    s_node[N_CHAR + s] = static_cast<std::int16_t>(q);
    most_p = q;
    update_p(s);
}

std::uint16_t Decoder::decode_c_dyn() {
    const int s = ~walk_down(trees.child[ROOT_C]);
    trees.update_c(s);
    if (s == trees.n1) return static_cast<std::uint16_t>(s + getbits(8));
    return static_cast<std::uint16_t>(s);
}

std::uint16_t Decoder::decode_p_dyn() {
    // Symbol k covers positions 64k to 64k + 63 and exists once more than
    // 64k bytes have been produced.
    while (count > trees.nextcount) {
        trees.make_new_node(static_cast<int>(trees.nextcount / POSITION_STEP));
        trees.nextcount += POSITION_STEP;
        if (trees.nextcount >= trees.nn) trees.nextcount = NO_MORE_NODES;
    }
    const int s = ~walk_down(trees.child[ROOT_P]) - N_CHAR;
    trees.update_p(s);
    return static_cast<std::uint16_t>((s << 6) + getbits(6));
}

} // namespace kiv

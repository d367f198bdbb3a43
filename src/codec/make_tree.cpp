// Huffman code construction for the block encoder: a min-heap of symbols and
// nodes, lengths limited to 16 bits, canonical left-aligned codes.
//
// The order is part of the format's output: the heap keeps the left child on
// equal frequencies and stops on equal keys, and lengths are handed out, the
// longest first, to the leaves in the order in which they left the heap,
// not by each leaf's own depth.
#include <array>
#include <cstdint>
#include <cstdio>

#include "codec/encoder.h"
#include "codec/huffman.h"

namespace kiv {

namespace {

constexpr int MAX_CODE_LENGTH = 16;

// One construction: the alphabet being built and its working storage.
struct TreeBuilder {
    std::array<std::int16_t, NC + 1> heap{}; // positions 1..heapsize
    std::int16_t heapsize = 0;
    std::int16_t n = 0;            // symbol count of the alphabet being built
    std::uint16_t* freq = nullptr; // its frequencies, node weights above n
    std::uint8_t* len = nullptr;   // its code lengths
    std::uint16_t* sort = nullptr; // leaves in the order they left the heap
    std::uint16_t* left = nullptr;
    std::uint16_t* right = nullptr;
    unsigned* overlong = nullptr; // codes whose length limit was enforced
    std::array<std::uint16_t, MAX_CODE_LENGTH + 1> len_cnt{};

    void count_len(int node, int depth) {
        if (node < n) {
            len_cnt[depth < MAX_CODE_LENGTH ? depth : MAX_CODE_LENGTH]++;
        } else {
            count_len(left[node], depth + 1);
            count_len(right[node], depth + 1);
        }
    }

    void make_len(int root) {
        len_cnt.fill(0);
        count_len(root, 0);
        std::uint16_t cum = 0;
        for (int i = MAX_CODE_LENGTH; i > 0; --i)
            cum = static_cast<std::uint16_t>(cum + (len_cnt[i] << (MAX_CODE_LENGTH - i)));
        if (cum != 0) {
            // Leaves deeper than 16 were counted as 16: take the excess back
            // by moving shorter leaves one level down.
            ++*overlong;
            len_cnt[MAX_CODE_LENGTH] = static_cast<std::uint16_t>(len_cnt[MAX_CODE_LENGTH] - cum);
            do {
                for (int i = MAX_CODE_LENGTH - 1; i > 0; --i) {
                    if (len_cnt[i] != 0) {
                        len_cnt[i]--;
                        len_cnt[i + 1] = static_cast<std::uint16_t>(len_cnt[i + 1] + 2);
                        break;
                    }
                }
            } while (--cum != 0);
        }
        for (int i = MAX_CODE_LENGTH; i > 0; --i) {
            for (int k = len_cnt[i]; k > 0; --k) len[*sort++] = static_cast<std::uint8_t>(i);
        }
    }

    void downheap(int i) {
        const int k = heap[i];
        int j;
        while ((j = 2 * i) <= heapsize) {
            if (j < heapsize && freq[heap[j]] > freq[heap[j + 1]]) ++j;
            if (freq[k] <= freq[heap[j]]) break;
            heap[i] = heap[j];
            i = j;
        }
        heap[i] = static_cast<std::int16_t>(k);
    }

    void make_code(int nchar, const std::uint8_t* bitlen, std::uint16_t* code) const {
        std::array<std::uint16_t, MAX_CODE_LENGTH + 1> start{};
        std::array<std::uint16_t, MAX_CODE_LENGTH + 1> weight{};
        std::uint16_t total = 0;
        for (int i = 1; i <= MAX_CODE_LENGTH; ++i) {
            start[i] = total;
            weight[i] = static_cast<std::uint16_t>(1u << (MAX_CODE_LENGTH - i));
            total = static_cast<std::uint16_t>(total + len_cnt[i] * weight[i]);
        }
        for (int i = 0; i < nchar; ++i) {
            const int l = bitlen[i];
            code[i] = start[l];
            start[l] = static_cast<std::uint16_t>(start[l] + weight[l]);
        }
    }

    int build(int nparm, std::uint16_t* freqparm, std::uint8_t* lenparm, std::uint16_t* codeparm) {
        n = static_cast<std::int16_t>(nparm);
        freq = freqparm;
        len = lenparm;
        int avail = n;
        heapsize = 0;
        heap[1] = 0;
        for (int i = 0; i < n; ++i) {
            len[i] = 0;
            if (freq[i] != 0) heap[++heapsize] = static_cast<std::int16_t>(i);
        }
        if (heapsize < 2) {
            codeparm[heap[1]] = 0;
            return heap[1];
        }
        for (int i = heapsize / 2; i >= 1; --i) downheap(i);

        sort = codeparm;
        int k;
        do {
            const int i = heap[1];
            if (i < n) *sort++ = static_cast<std::uint16_t>(i);
            heap[1] = heap[heapsize--];
            downheap(1);
            const int j = heap[1];
            if (j < n) *sort++ = static_cast<std::uint16_t>(j);
            k = avail++;
            freq[k] = static_cast<std::uint16_t>(freq[i] + freq[j]);
            heap[1] = static_cast<std::int16_t>(k);
            downheap(1);
            left[k] = static_cast<std::uint16_t>(i);
            right[k] = static_cast<std::uint16_t>(j);
        } while (heapsize > 1);

        sort = codeparm;
        make_len(k);
        make_code(nparm, lenparm, codeparm);
        return k;
    }
};

} // namespace

int make_tree(int nparm, std::uint16_t* freqparm, std::uint8_t* lenparm, std::uint16_t* codeparm,
              TreeNodes& nodes) {
    TreeBuilder builder;
    builder.left = nodes.left.data();
    builder.right = nodes.right.data();
    builder.overlong = &nodes.overlong;
    return builder.build(nparm, freqparm, lenparm, codeparm);
}

int make_tree(int nparm, std::uint16_t* freqparm, std::uint8_t* lenparm, std::uint16_t* codeparm) {
    TreeNodes nodes;
    return make_tree(nparm, freqparm, lenparm, codeparm, nodes);
}

} // namespace kiv

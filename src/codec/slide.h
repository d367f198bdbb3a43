// The LZSS encoder's sliding window: hash chains of three-byte prefixes,
// the crowded-bucket flags and the match search.
#pragma once

#include <cstdint>

#include "codec/codec.h"

namespace kiv {

constexpr std::uint32_t HSHSIZ = 32768; // hash values
constexpr std::uint32_t MAX_DICSIZ = 65536;
constexpr std::uint32_t MAX_MATCH = 256;
constexpr std::uint32_t TEXT_SIZE = 2 * MAX_DICSIZ + MAX_MATCH; // 131328
constexpr std::uint32_t HASH_MASK = HSHSIZ - 1;
constexpr std::uint16_t CHAIN_END = 65535;

// Written by `encode_alloc` once per process (buffers, txtsiz) and by the
// LZSS loop of `encode` per file (the rest).
extern std::uint32_t* hash; // head of each chain, 0 = empty
// Links of a position p of a chain, at prev[p & (dicsiz - 1)]: the
// distances back to the next older member and to the member after that.
// CHAIN_END ends a chain: that distance is never within the window, so a
// chain also ends where its next member has left the dictionary. Distances
// are invariant when the window slides.
struct ChainLinks {
    std::uint16_t next;
    std::uint16_t after_next;
};
extern ChainLinks* prev;
extern std::uint8_t* too_flag; // 1: the chain was walked past 255 candidates
extern unsigned char* window;  // the encoder's own pointer to `text`
extern std::uint32_t txtsiz;
extern std::uint32_t pos;
extern std::uint32_t remainder;
extern std::uint32_t encoded_origsize;
extern std::uint32_t hval;
extern std::int32_t matchlen;
extern std::uint32_t matchpos;

// Allocates hash, prev, the window and too_flag at the largest method's
// sizes; false when any of them could not be had.
bool alloc_slide();
void init_slide();
void match_insert();
void update();

// Once per input byte, so defined here for the encoding loop to inline.
inline void insert() {
    const std::uint32_t mask = dicsiz - 1;
    const std::uint32_t head = hash[hval];
    const std::uint32_t distance = pos - head;
    ChainLinks link{CHAIN_END, CHAIN_END};
    if (head != 0 && distance < CHAIN_END) {
        link.next = static_cast<std::uint16_t>(distance);
        // The head's own link is still the one set when it was inserted
        // whenever the head is within the window, the only case in which a
        // walk reads `after_next`.
        const std::uint32_t further = distance + prev[head & mask].next;
        if (further < CHAIN_END) link.after_next = static_cast<std::uint16_t>(further);
    }
    prev[pos & mask] = link;
    hash[hval] = pos;
}

inline void get_next() {
    --remainder;
    ++pos;
    if (pos >= txtsiz - maxmatch) update();
    hval = ((hval << 5) ^ window[pos + 2]) & HASH_MASK;
}

} // namespace kiv

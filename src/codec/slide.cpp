// The LZSS window of the encoder.
//
// `window` holds txtsiz = 2 * dicsiz + maxmatch bytes: up to dicsiz bytes of
// history behind `pos` and at least maxmatch bytes of look-ahead. Chain
// heads (`hash`) hold absolute window positions; when `pos` reaches
// 2 * dicsiz the window moves down by dicsiz and the heads are rebased, those
// that leave the dictionary becoming 0 (empty). Position 0 is never a chain
// member. Links (`prev`) are 16-bit distances, which a slide leaves valid;
// a link that points before the window's start ends the walk like a 0
// position would.
//
// Bytes past the end of the input (the initial spaces, stale bytes left by a
// slide) take part in comparisons exactly as the window holds them; only the
// caller's clamp to `remainder` keeps them out of the output. The search
// compares eight bytes a step, but never past `limit`, so the result is the
// same as a byte-by-byte comparison.
#include "codec/slide.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/crcio.h"

namespace kiv {

std::uint32_t* hash = nullptr;
ChainLinks* prev = nullptr;
std::uint8_t* too_flag = nullptr;
unsigned char* window = nullptr;
std::uint32_t txtsiz = 0;
std::uint32_t pos = 0;
std::uint32_t remainder = 0;
std::uint32_t encoded_origsize = 0;
std::uint32_t hval = 0;
std::int32_t matchlen = 0;
std::uint32_t matchpos = 0;

namespace {

std::uint16_t load16(const unsigned char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Number of equal leading bytes of a and b, at most limit.
inline std::uint32_t match_run(const unsigned char* a, const unsigned char* b,
                               std::uint32_t limit) {
    std::uint32_t run = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (run + 8 <= limit) {
            std::uint64_t x;
            std::uint64_t y;
            std::memcpy(&x, a + run, 8);
            std::memcpy(&y, b + run, 8);
            const std::uint64_t diff = x ^ y;
            if (diff != 0) return run + static_cast<std::uint32_t>(std::countr_zero(diff) >> 3);
            run += 8;
        }
    }
    while (run < limit && a[run] == b[run]) ++run;
    return run;
}

// Walks the chain of `bucket`, whose members are prefixes found `shift`
// bytes ahead of the candidates' starts, for a match at `pos` longer than
// `matchlen`. The nearest of equally long candidates wins.
//
// The walk is a chain of dependent loads from the second-level cache, so
// it takes two members per load (`next` and `after_next`) and keeps its
// state in locals. A candidate can only win when its bytes 0 to `best` all
// equal those at `pos`; testing the two bytes at best - 1 and best
// (best >= 2) rejects most losers before the full comparison and decides
// exactly as a one-byte test followed by the comparison would.
void walk_chain(std::uint32_t bucket, std::uint32_t shift, std::uint32_t limit) {
    const unsigned char* const here = window + pos;
    const ChainLinks* const links = prev;
    const std::uint32_t mask = dicsiz - 1;
    // Signed: stepping back by CHAIN_END may go below 0, which ends the walk.
    const auto oldest = static_cast<std::int32_t>(pos > dicsiz ? pos + shift - dicsiz : shift);
    // A member m's candidate starts at m - shift; its bytes best - 1 and
    // best are at m + probe.
    const auto start_of = [shift](std::int32_t member) {
        return static_cast<std::uint32_t>(member) - shift;
    };
    std::uint32_t best = static_cast<std::uint32_t>(matchlen);
    std::uint32_t best_pos = matchpos;
    std::int32_t probe = static_cast<std::int32_t>(best - 1 - shift);
    std::uint16_t tail = load16(here + best - 1);
    std::uint32_t walked = 0;

    // Full comparison of a candidate that passed the two-byte test; true
    // when it is as long as the walk may find.
    const auto consider = [&](std::int32_t member) {
        const std::uint32_t run = match_run(window + start_of(member), here, limit);
        if (run <= best) return false;
        best = run;
        best_pos = start_of(member);
        if (run == limit) return true;
        probe = static_cast<std::int32_t>(best - 1 - shift);
        tail = load16(here + best - 1);
        return false;
    };

    auto cand = static_cast<std::int32_t>(hash[bucket]);
    while (cand > oldest) {
        const ChainLinks link = links[static_cast<std::uint32_t>(cand) & mask];
        ++walked;
        if (load16(window + (cand + probe)) == tail && consider(cand)) [[unlikely]]
            break;
        const std::int32_t next = cand - link.next;
        if (next <= oldest) break;
        ++walked;
        if (load16(window + (next + probe)) == tail && consider(next)) [[unlikely]]
            break;
        cand -= link.after_next;
    }
    if (walked > 255) too_flag[bucket] = 1;
    matchlen = static_cast<std::int32_t>(best);
    matchpos = best_pos;
}

// Window position after a slide; positions that leave the dictionary
// become 0. Branch-free so that the loop over the heads vectorises.
std::uint32_t rebase(std::uint32_t position) {
    return std::max(position, dicsiz) - dicsiz;
}

} // namespace

bool alloc_slide() {
    hash = static_cast<std::uint32_t*>(std::malloc(HSHSIZ * sizeof(std::uint32_t)));
    prev = static_cast<ChainLinks*>(std::malloc(MAX_DICSIZ * sizeof(ChainLinks)));
    // Eight bytes of slack keep the word-wise comparison's loads inside the
    // allocation; they never decide a result.
    window = static_cast<unsigned char*>(std::malloc(TEXT_SIZE + 8));
    too_flag = static_cast<std::uint8_t*>(std::malloc(HSHSIZ));
    if (window != nullptr) std::memset(window + TEXT_SIZE, 0, 8);
    // Walks read only links written for the current file; ending chains in
    // the fresh table keeps even a stray read from looping.
    if (prev != nullptr) std::memset(prev, 0xFF, MAX_DICSIZ * sizeof(ChainLinks));
    return hash != nullptr && prev != nullptr && window != nullptr && too_flag != nullptr;
}

void init_slide() {
    std::memset(hash, 0, HSHSIZ * sizeof(std::uint32_t));
    std::memset(too_flag, 0, HSHSIZ);
}

void update() {
    std::memmove(window, window + dicsiz, txtsiz - dicsiz);
    const int n = fread_crc(window + txtsiz - dicsiz, static_cast<int>(dicsiz), infile);
    if (n > 0) {
        remainder += static_cast<std::uint32_t>(n);
        encoded_origsize += static_cast<std::uint32_t>(n);
    }
    pos -= dicsiz;
    for (std::uint32_t i = 0; i < HSHSIZ; ++i) hash[i] = rebase(hash[i]);
    std::memset(too_flag, 0, HSHSIZ);
}

void match_insert() {
    const std::uint32_t limit = maxmatch;
    // The next search is most often at pos + 1: start loading its bucket.
    const std::uint32_t ahead = ((hval << 5) ^ window[pos + 3]) & HASH_MASK;
    __builtin_prefetch(&too_flag[ahead]);
    __builtin_prefetch(&hash[ahead]);
    if (matchlen < 2) matchlen = 2;
    matchpos = pos;

    // A crowded chain is searched through the prefix further ahead whose
    // bucket is not crowded; the candidates then start `shift` bytes before
    // the members found.
    const std::uint32_t max_shift = maxmatch - 3u;
    std::uint32_t shift = 0;
    std::uint32_t bucket = hval;
    while (too_flag[bucket] != 0 && shift < max_shift) {
        bucket = ((bucket << 5) ^ window[pos + shift + 3]) & HASH_MASK;
        ++shift;
    }
    if (shift == max_shift) {
        shift = 0;
        bucket = hval;
    }

    walk_chain(bucket, shift, limit);
    // A shifted search that found nothing covering the shifted prefix
    // misses shorter matches: look for those on the plain chain.
    if (shift != 0 && static_cast<std::uint32_t>(matchlen) <= shift + 2)
        walk_chain(hval, 0, shift + 2);

    insert();
}

} // namespace kiv

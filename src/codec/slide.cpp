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
    std::uint32_t best = static_cast<std::uint32_t>(matchlen);
    std::uint32_t best_pos = matchpos;
    std::uint16_t tail;
    std::memcpy(&tail, here + best - 1, 2);
    std::uint32_t walked = 0;

    // Compares the candidate at chain member `member`; true ends the walk.
    auto visit = [&](std::int32_t member) {
        ++walked;
        const unsigned char* const start = window + (static_cast<std::uint32_t>(member) - shift);
        std::uint16_t other;
        std::memcpy(&other, start + best - 1, 2);
        if (other != tail) return false;
        const std::uint32_t run = match_run(start, here, limit);
        if (run <= best) return false;
        best = run;
        best_pos = static_cast<std::uint32_t>(member) - shift;
        if (run == limit) return true;
        std::memcpy(&tail, here + best - 1, 2);
        return false;
    };

    auto cand = static_cast<std::int32_t>(hash[bucket]);
    while (cand > oldest) {
        const ChainLinks link = links[static_cast<std::uint32_t>(cand) & mask];
        if (visit(cand)) break;
        const std::int32_t next = cand - link.next;
        if (next <= oldest) break;
        if (visit(next)) break;
        cand -= link.after_next;
    }
    if (walked > 255) too_flag[bucket] = 1;
    matchlen = static_cast<std::int32_t>(best);
    matchpos = best_pos;
}

std::uint32_t rebase(std::uint32_t position) {
    return position > dicsiz ? position - dicsiz : 0;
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

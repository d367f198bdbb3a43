// The LZSS window of the encoder.
//
// `window_` holds txtsiz = 2 * dicsiz + maxmatch bytes: up to dicsiz bytes of
// history behind `pos_` and at least maxmatch bytes of look-ahead. Chain
// heads (`hash_`) hold absolute window positions; when `pos_` reaches
// 2 * dicsiz the window moves down by dicsiz and the heads are rebased, those
// that leave the dictionary becoming 0 (empty). Position 0 is never a chain
// member. Links (`prev_`) are 16-bit distances, which a slide leaves valid;
// a link that points before the window's start ends the walk like a 0
// position would.
//
// Bytes past the end of the input (the initial spaces, stale bytes left by a
// slide) take part in comparisons exactly as the window holds them; only the
// caller's clamp to `remainder_` keeps them out of the output. The search
// compares eight bytes a step, but never past `limit`, so the result is the
// same as a byte-by-byte comparison.
#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/encoder.h"

namespace kiv {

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
} // namespace

// Once per input byte, so defined first for the loops below to inline.
inline void Encoder::insert() {
    const std::uint32_t mask = dicsiz_ - 1;
    const std::uint32_t pos = pos_;
    const std::uint32_t head = hash_[hval_];
    const std::uint32_t distance = pos - head;
    ChainLinks link{CHAIN_END, CHAIN_END};
    if (head != 0 && distance < CHAIN_END) {
        link.next = static_cast<std::uint16_t>(distance);
        // The head's own link is still the one set when it was inserted
        // whenever the head is within the window, the only case in which a
        // walk reads `after_next`.
        const std::uint32_t further = distance + prev_[head & mask].next;
        if (further < CHAIN_END) link.after_next = static_cast<std::uint16_t>(further);
    }
    prev_[pos & mask] = link;
    hash_[hval_] = pos;
}

inline void Encoder::get_next() {
    --remainder_;
    ++pos_;
    if (pos_ >= txtsiz_ - maxmatch_) update();
    hval_ = ((hval_ << 5) ^ window_[pos_ + 2]) & HASH_MASK;
}

void Encoder::walk_chain(std::uint32_t bucket, std::uint32_t shift, std::uint32_t limit) {
    const unsigned char* const window = window_.data();
    const std::uint32_t pos = pos_;
    const std::uint32_t dicsiz = dicsiz_;
    const unsigned char* const here = window + pos;
    const ChainLinks* const links = prev_.data();
    const std::uint32_t mask = dicsiz - 1;
    // Signed: stepping back by CHAIN_END may go below 0, which ends the walk.
    const auto oldest = static_cast<std::int32_t>(pos > dicsiz ? pos + shift - dicsiz : shift);
    // A member m's candidate starts at m - shift; its bytes best - 1 and
    // best are at m + probe.
    const auto start_of = [shift](std::int32_t member) {
        return static_cast<std::uint32_t>(member) - shift;
    };
    std::uint32_t best = static_cast<std::uint32_t>(matchlen_);
    std::uint32_t best_pos = matchpos_;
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

    auto cand = static_cast<std::int32_t>(hash_[bucket]);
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
    if (walked > 255) {
        if (crowded_log_ != nullptr && too_flag_[bucket] == 0) crowded_log_->push_back(bucket);
        too_flag_[bucket] = 1;
    }
    matchlen_ = static_cast<std::int32_t>(best);
    matchpos_ = best_pos;
}

void Encoder::update() {
    const std::uint32_t dicsiz = dicsiz_;
    std::memmove(window_.data(), window_.data() + dicsiz, txtsiz_ - dicsiz);
    const std::uint32_t n = fill(window_.data() + txtsiz_ - dicsiz, dicsiz);
    remainder_ += n;
    encoded_origsize_ += n;
    pos_ -= dicsiz;
    // Positions that leave the dictionary become 0; branch-free so that the
    // loop vectorises.
    std::uint32_t* const heads = hash_.data();
    for (std::uint32_t i = 0; i < HSHSIZ; ++i) heads[i] = std::max(heads[i], dicsiz) - dicsiz;
    std::memset(too_flag_.data(), 0, HSHSIZ);
    if (crowded_log_ != nullptr) crowded_log_->clear();
}

void Encoder::match_insert() {
    const unsigned char* const window = window_.data();
    const std::uint32_t pos = pos_;
    const std::uint32_t hval = hval_;
    const std::uint8_t* const too_flag = too_flag_.data();
    const std::uint32_t maxmatch = maxmatch_;
    const std::uint32_t limit = maxmatch;
    // The next search is most often at pos + 1: start loading its bucket.
    const std::uint32_t ahead = ((hval << 5) ^ window[pos + 3]) & HASH_MASK;
    __builtin_prefetch(&too_flag[ahead]);
    __builtin_prefetch(&hash_[ahead]);
    if (matchlen_ < 2) matchlen_ = 2;
    matchpos_ = pos;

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
    if (shift != 0 && static_cast<std::uint32_t>(matchlen_) <= shift + 2)
        walk_chain(hval, 0, shift + 2);

    insert();
}

Encoder::Encoder(int method)
    : method_(method),
      dicbit_(static_cast<std::uint16_t>(
          is_encoder_method(method) ? methods[static_cast<std::size_t>(method)].dictionary_bits
                                    : 13)),
      dicsiz_(1u << dicbit_), maxmatch_(static_cast<std::uint16_t>(method == 1 ? 60 : MAX_MATCH)),
      txtsiz_(maxmatch_ + 2 * dicsiz_),
      // Eight bytes of slack keep the word-wise comparison's loads inside
      // the window; they never decide a result.
      window_(TEXT_SIZE + 8, 0), hash_(HSHSIZ),
      // Walks read only links written for the current file; ending chains in
      // the fresh table keeps even a stray read from looping.
      prev_(MAX_DICSIZ, ChainLinks{CHAIN_END, CHAIN_END}), too_flag_(HSHSIZ) {}

std::uint32_t Encoder::fill(unsigned char* into, std::uint32_t n) {
    const std::size_t got = source_->read(std::span(into, n));
    const std::uint32_t added = source_->added_bytes();
    out_.raise_limit(added - source_added_);
    source_added_ = added;
    return static_cast<std::uint32_t>(got);
}

void Encoder::begin(ByteSource& in) {
    source_ = &in;
    source_added_ = in.added_bytes();
    std::fill(hash_.begin(), hash_.end(), 0);
    std::fill(too_flag_.begin(), too_flag_.end(), 0);
    std::memset(window_.data(), ' ', TEXT_SIZE);
}

void Encoder::start_window() {
    remainder_ = encoded_origsize_ = fill(window_.data() + dicsiz_, txtsiz_ - dicsiz_);
    matchlen_ = remainder_ < 2 ? static_cast<std::int32_t>(remainder_) : 2;
    pos_ = dicsiz_;
    hval_ = hash_at(pos_);
    insert();
}

// The LZSS loop with one-step lazy evaluation. A literal is always the byte
// just behind `pos_`: the decision about a position is taken after the
// search at the next one, and a match found at P is emitted unless the one
// at P + 1 is strictly longer. Instantiated per coder so that the call per
// code is direct.
template <class Coder> void Encoder::lzss(Coder& coder) {
    while (remainder_ != 0 && !out_.full()) {
        if constexpr (requires { coder.at_iteration(0u, 0, 0u); }) {
            // The input offset of pos_ is what was read less what is left.
            if (coder.at_iteration(std::uint64_t{encoded_origsize_} - remainder_, matchlen_,
                                   pos_ - matchpos_))
                return;
        }
        const std::int32_t held_len = matchlen_;
        const std::uint32_t held_code = pos_ - matchpos_ - 1;
        matchlen_ = held_len - 1;

        get_next();
        match_insert();
        clamp_matchlen();

        if (matchlen_ > held_len || held_len < MIN_MATCH) {
            coder.output(window_[pos_ - 1], 0);
        } else {
            coder.output(static_cast<std::uint16_t>(held_len + 253),
                         static_cast<std::uint16_t>(held_code & (dicsiz_ - 1)));
            for (std::int32_t i = held_len - 2; i > 0; --i) {
                get_next();
                insert();
            }
            get_next();
            matchlen_ = 2;
            match_insert();
            clamp_matchlen();
        }
    }
}

EncodeResult Encoder::encode(ByteSource& in, ByteSink& out, std::uint32_t limit) {
    begin(in);
    out_.start(out, limit);
    if (method_ == 1) {
        adaptive_.start(out_);
        start_window();
        lzss(adaptive_);
        adaptive_.end();
    } else {
        blocks_.clear_overlong_codes();
        blocks_.start(out_, dicbit_);
        start_window();
        lzss(blocks_);
        blocks_.end();
    }
    out_.flush();
    source_ = nullptr;
    return {encoded_origsize_, out_.size(), out_.full(),
            method_ == 1 ? 0u : blocks_.overlong_codes()};
}

namespace {

// Hands every code to a function instead of an entropy coder.
struct CodeRecorder {
    const std::function<void(std::uint16_t, std::uint16_t)>& emit;
    void output(std::uint16_t c, std::uint16_t p) { emit(c, p); }
};

// Takes nothing: the scan writes no bytes.
struct NoSink final : ByteSink {
    void write(std::span<const unsigned char>) override {}
};

} // namespace

std::uint32_t Encoder::scan(ByteSource& in,
                            const std::function<void(std::uint16_t, std::uint16_t)>& emit) {
    NoSink none;
    begin(in);
    out_.start(none, 0xFFFFFFFF);
    start_window();
    CodeRecorder recorder{emit};
    lzss(recorder);
    source_ = nullptr;
    return encoded_origsize_;
}

// The window, chains and read count of a whole encoding at the start of the
// stretch. Everything here depends on the input alone: the window moves at
// the offsets k * dicsiz, every position is inserted once and in order, and
// the reads follow the same schedule. Past the end of the input the window
// keeps what earlier slides left there, so it is built from a slide whose
// window was whole input and moved on as update() moves it.
void Encoder::restart_window(const StretchStart& start) {
    std::memset(window_.data(), ' ', TEXT_SIZE);
    std::fill(hash_.begin(), hash_.end(), 0);
    std::fill(too_flag_.begin(), too_flag_.end(), 0);
    if (start.window_slide == 0) {
        remainder_ = encoded_origsize_ = fill(window_.data() + dicsiz_, txtsiz_ - dicsiz_);
    } else {
        const std::uint32_t got = fill(window_.data(), txtsiz_);
        encoded_origsize_ = static_cast<std::uint32_t>(start.window_slide - dicsiz_ + got);
        remainder_ = static_cast<std::uint32_t>(encoded_origsize_ - start.window_slide);
    }
    pos_ = dicsiz_;
    const std::uint64_t target = start.slide;
    for (std::uint64_t at = start.window_slide; at < target; at += dicsiz_) {
        pos_ = 2 * dicsiz_;
        update();
    }
    // Every position before the stretch that is still in the dictionary.
    const std::uint64_t base = target; // the offset at index dicsiz_
    const std::uint64_t last =
        start.kind == StretchStart::exact ? start.from.at.offset : start.offset - 1;
    const std::uint64_t first = target == 0 ? 0 : target - dicsiz_ + 1;
    for (std::uint64_t o = first; o <= last; ++o) {
        pos_ = static_cast<std::uint32_t>(dicsiz_ + (o - base));
        hval_ = hash_at(pos_);
        insert();
    }
}

void Encoder::parse_stretch(ByteSource& in, const StretchStart& start, Stretch& stretch) {
    NoSink none;
    out_.start(none, 0xFFFFFFFF);
    source_ = &in;
    source_added_ = in.added_bytes();
    if (start.kind == StretchStart::initial) {
        begin(in);
        crowded_log_ = &stretch.crowded;
        start_window();
        stretch.first_offset = 0;
    } else {
        restart_window(start);
        crowded_log_ = &stretch.crowded;
        if (start.kind == StretchStart::fresh) {
            pos_ = static_cast<std::uint32_t>(dicsiz_ + (start.offset - start.slide));
            remainder_ = static_cast<std::uint32_t>(encoded_origsize_ - start.offset);
            hval_ = hash_at(pos_);
            matchlen_ = 2;
            match_insert();
            clamp_matchlen();
            stretch.first_offset = start.offset;
            stretch.keep_head();
        } else {
            const ParseState& at = start.from.at;
            pos_ = static_cast<std::uint32_t>(dicsiz_ + (at.offset - start.slide));
            remainder_ = static_cast<std::uint32_t>(encoded_origsize_ - at.offset);
            hval_ = hash_at(pos_);
            matchlen_ = at.matchlen;
            matchpos_ = pos_ - at.distance;
            stretch.crowded = start.from.crowded;
            for (std::uint16_t bucket : stretch.crowded) too_flag_[bucket] = 1;
            stretch.first_offset = at.offset;
        }
    }
    lzss(stretch);
    if (remainder_ == 0) stretch.at_end();
    crowded_log_ = nullptr;
    source_ = nullptr;
}

} // namespace kiv

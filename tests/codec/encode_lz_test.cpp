// The LZSS loop: literal/match sequences of small inputs, and agreement with
// a plain byte-by-byte model of the search on inputs that slide the window,
// crowd the hash chains and end next to stale window bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "encode_test_support.h"

using kiv_test::Code;
using kiv_test::lit;
using kiv_test::match;

namespace {

// The unsigned loop variable keeps bytes from 128 up at 128 to 255 instead of turning negative
// where char is signed.
std::vector<Code> literals(const std::string& s) {
    std::vector<Code> codes;
    for (unsigned char c : s) codes.push_back(lit(c));
    return codes;
}

std::vector<Code> concat(std::vector<Code> a, const std::vector<Code>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The method decides the dictionary size and the longest match, so the same input may have another
// expected sequence under another method.
struct SequenceCase {
    const char* what;
    int method;
    std::string input;
    std::vector<Code> expected;
};

// The first byte has nothing before it and must be a literal; the rest are matches at distance 1.
// For 1000 bytes and a limit of 256, the 999 left give 256, 256, 256 and 231. A total that leaves
// a last piece of 1 or 2 does not suit this helper, since matches start at length 3.
std::vector<Code> run_of_x(int length_limit, int total) {
    std::vector<Code> codes{lit('x')};
    int left = total - 1;
    while (left > 0) {
        const int n = std::min(left, length_limit);
        codes.push_back(match(n, 1));
        left -= n;
    }
    return codes;
}

TEST(EncodeLz, SmallInputs) {
    // In "abcabcabc" the match at offset 3 is longer than its distance: bytes 4 to 6 of the copy
    // come from what the copy itself has just produced.
    const std::vector<SequenceCase> cases = {
        {"empty", 7, "", {}},
        {"one byte", 7, "a", literals("a")},
        {"two bytes", 5, "ab", literals("ab")},
        {"three equal bytes cannot match past the end", 7, "aaa", literals("aaa")},
        {"overlapping match", 7, "abcabcabc", concat(literals("abc"), {match(6, 3)})},
        {"a length 2 repeat stays literals", 7, "abXab", literals("abXab")},
        // At 8 "abc" (distance 8) and at 9 "bcd" (distance 5) are equally
        // long, so the match at 8 wins.
        {"equal length at the next position", 6, "abcQbcdRabcd",
         concat(literals("abcQbcdR"), {match(3, 8), lit('d')})},
        // At 10 "bcde" beats "abc" at 9, which becomes a literal.
        {"strictly longer at the next position", 5, "abcQbcdeRabcde",
         concat(literals("abcQbcdeRa"), {match(4, 6)})},
        // The last "abc" matches the one at 0 further (its following blank
        // equals the window's blank behind the input) than the nearer
        // "abcX"; the clamp to the input's end keeps the farther distance.
        {"bytes behind the input take part", 7, "abc abcXabc",
         concat(concat(literals("abc "), {match(3, 4), lit('X')}), {match(3, 8)})},
        {"run of 1000 bytes, longest match 256", 7, std::string(1000, 'x'), run_of_x(256, 1000)},
        {"run of 1000 bytes, longest match 60", 1, std::string(1000, 'x'), run_of_x(60, 1000)},
    };
    for (const SequenceCase& c : cases) {
        EXPECT_EQ(kiv_test::lz_codes(c.method, c.input), c.expected) << c.what;
    }
}

TEST(EncodeLz, SameInputTwiceGivesSameSequence) {
    const std::string a = kiv_test::copies(200000, 7, 30000);
    const std::string b = kiv_test::words(150000, 8);
    // One encoder for all three: nothing of a file may carry over.
    kiv::Encoder encoder(6);
    const std::vector<Code> first = kiv_test::lz_codes(encoder, a);
    // The result is dropped; the call only fills the encoder's tables with another file's data
    // before the first input is repeated.
    kiv_test::lz_codes(encoder, b);
    EXPECT_EQ(kiv_test::lz_codes(encoder, a), first);
    EXPECT_EQ(kiv_test::lz_codes(6, a), first);
}

// The search of the encoder written as plainly as possible: 32-bit chain
// links rebased on every slide, byte-by-byte comparisons.
struct ModelEncoder {
    // The buffers below are sized for the largest method: 2 * 65536 + 256 = 131328 bytes of text.
    // Smaller methods use just the front of text and prev.
    std::uint32_t dicbit, dicsiz, maxmatch, txtsiz;
    std::vector<unsigned char> text = std::vector<unsigned char>(131328);
    std::vector<std::uint32_t> hash = std::vector<std::uint32_t>(32768);
    std::vector<std::uint32_t> prev = std::vector<std::uint32_t>(65536);
    // Marks buckets whose last long walk passed more than 255 candidates, so that later searches
    // try another bucket first. A slide clears the marks.
    std::vector<std::uint8_t> too_flag = std::vector<std::uint8_t>(32768);
    std::uint32_t pos = 0, remainder = 0, hval = 0, matchpos = 0;
    std::int32_t matchlen = 0;
    // Held by reference, so the string must outlive the model.
    const std::string& input;
    std::size_t read_at = 0;
    std::vector<Code> out;

    ModelEncoder(int method, const std::string& in) : input(in) {
        dicbit = method == 1 ? 12 : method == 7 ? 16 : method == 6 ? 15 : 13;
        maxmatch = method == 1 ? 60 : 256;
        dicsiz = 1u << dicbit;
        txtsiz = 2 * dicsiz + maxmatch;
    }
    // Returns fewer than n bytes near the end of the input and 0 once it is used up. The rest of
    // the target area keeps its old contents, which later searches can still compare against.
    std::uint32_t read(std::uint32_t at, std::uint32_t n) {
        const std::uint32_t got =
            static_cast<std::uint32_t>(std::min<std::size_t>(n, input.size() - read_at));
        std::memcpy(text.data() + at, input.data() + read_at, got);
        read_at += got;
        return got;
    }
    // Makes pos the newest entry of its bucket. Positions dicsiz apart share a prev slot, so old
    // links get overwritten; a link of 0 ends the chain.
    void insert() {
        prev[pos & (dicsiz - 1)] = hash[hval];
        hash[hval] = pos;
    }
    // Moves the upper dicsiz + maxmatch bytes to the front and refills behind them. The two areas
    // overlap by maxmatch bytes, hence memmove. Each stored position must drop by dicsiz along
    // with pos; those at or below dicsiz become 0, the end of a chain.
    void update() {
        std::memmove(text.data(), text.data() + dicsiz, txtsiz - dicsiz);
        remainder += read(txtsiz - dicsiz, dicsiz);
        pos -= dicsiz;
        for (auto& h : hash) h = h > dicsiz ? h - dicsiz : 0;
        std::fill(too_flag.begin(), too_flag.end(), 0);
        for (std::uint32_t i = 0; i < dicsiz; ++i)
            prev[i] = prev[i] > dicsiz ? prev[i] - dicsiz : 0;
    }
    // Three shifts by 5 push a byte out of the 15-bit hash, so hval depends only on the three
    // bytes at pos. The slide has to come first, because it changes pos.
    void get_next() {
        --remainder;
        if (++pos >= txtsiz - maxmatch) update();
        hval = ((hval << 5) ^ text[pos + 2]) & 0x7FFF;
    }
    void walk(std::uint32_t bucket, std::uint32_t shift, std::uint32_t limit) {
        std::uint32_t walked = 0;
        std::uint32_t cand = hash[bucket];
        // Together with the strict comparison below, this keeps start above pos - dicsiz, so a
        // distance is at most dicsiz - 1. It also keeps cand - shift from wrapping and stops at a
        // 0 link.
        const std::uint32_t oldest = pos > dicsiz ? pos + shift - dicsiz : shift;
        while (cand > oldest) {
            ++walked;
            const std::uint32_t start = cand - shift;
            // A candidate that differs at offset matchlen cannot be longer than the best so far,
            // so the full comparison is skipped.
            if (text[start + matchlen] == text[pos + matchlen]) {
                std::uint32_t run = 0;
                while (run < limit && text[start + run] == text[pos + run]) ++run;
                // Chains run from newest to oldest, so demanding a strictly longer run keeps the
                // nearest of equally long matches.
                if (run > static_cast<std::uint32_t>(matchlen)) {
                    matchlen = static_cast<std::int32_t>(run);
                    matchpos = start;
                    if (run == limit) break;
                }
            }
            cand = prev[cand & (dicsiz - 1)];
        }
        if (walked > 255) too_flag[bucket] = 1;
    }
    // Only matches longer than the incoming matchlen count, and never ones below 3. While a bucket
    // is marked, the hash moves one byte on: shift 1 covers the bytes at pos + 1 to pos + 3. If
    // the shift reaches maxmatch - 3, the search returns to the unshifted bucket.
    void match_insert() {
        if (matchlen < 2) matchlen = 2;
        matchpos = pos;
        std::uint32_t shift = 0, bucket = hval;
        while (too_flag[bucket] == 1 && shift < maxmatch - 3) {
            bucket = ((bucket << 5) ^ text[pos + shift + 3]) & 0x7FFF;
            ++shift;
        }
        if (shift == maxmatch - 3) shift = 0, bucket = hval;
        walk(bucket, shift, maxmatch);
        // A match shorter than shift + 3 need not appear in the shifted chain. With shift 4, a
        // best length of 6 or less calls for a second walk through the bucket of pos itself,
        // limited to 6 bytes.
        if (shift != 0 && static_cast<std::uint32_t>(matchlen) <= shift + 2)
            walk(hval, 0, shift + 2);
        // Inserted after the walks, or the position would find itself as a candidate.
        insert();
    }
    // Keeps a match from covering more bytes than are left; otherwise stepping over it would take
    // the unsigned remainder below zero.
    void clamp() {
        if (static_cast<std::uint32_t>(matchlen) > remainder)
            matchlen = static_cast<std::int32_t>(remainder);
    }
    std::vector<Code> run() {
        std::fill(text.begin(), text.end(), ' ');
        remainder = read(dicsiz, txtsiz - dicsiz);
        // A held length below 3 forces the first byte out as a literal. Empty input gives 0 and
        // the loop never starts.
        matchlen = remainder < 2 ? static_cast<std::int32_t>(remainder) : 2;
        pos = dicsiz;
        hval = ((text[pos] << 10) ^ (text[pos + 1] << 5) ^ text[pos + 2]) & 0x7FFF;
        insert();
        while (remainder != 0) {
            // Each round holds the match at pos while it searches at pos + 1. The distance must be
            // taken before get_next, which advances pos and may slide the window without adjusting
            // matchpos.
            const std::int32_t held_len = matchlen;
            const std::uint32_t held_code = pos - matchpos - 1;
            matchlen = held_len - 1;
            get_next();
            match_insert();
            clamp();
            // The held match loses only to a strictly longer one. The literal is at pos - 1
            // because pos has already moved on; the new match becomes the held one.
            if (matchlen > held_len || held_len < 3) {
                out.push_back(lit(text[pos - 1]));
            } else {
                // Lengths 3 to 256 become codes 256 to 509, above the literals, and the position
                // is the distance less one.
                out.push_back({static_cast<std::uint16_t>(held_len + 253),
                               static_cast<std::uint16_t>(held_code & (dicsiz - 1))});
                // A match of 6 advances six times: once before the search, four times here and
                // once below. Every position passed is inserted so that later matches can start
                // there.
                for (std::int32_t i = held_len - 2; i > 0; --i) get_next(), insert();
                get_next();
                matchlen = 2;
                match_insert();
                clamp();
            }
        }
        return out;
    }
};

struct ModelCase {
    const char* what;
    std::string input;
};

TEST(EncodeLz, AgreesWithPlainModel) {
    std::string runs;
    // Run lengths vary from 1 to 700, so some exceed the longest match and crowd a few buckets.
    for (int i = 0; runs.size() < 200000; ++i) runs += std::string(1 + (i * 37) % 700, "ab"[i % 2]);
    std::string periodic;
    while (periodic.size() < 150000) periodic += "abcdefg";
    // Ends a few bytes after a slide with little new input, so stale bytes
    // of the window stand right behind the end.
    std::string stale = kiv_test::copies(16384 + 700, 11, 4000);
    // With method 5, the 17084 stale-case bytes are read as 8448, 8192 and then only 444, so the
    // last slide leaves old bytes behind the new ones.
    const std::vector<ModelCase> inputs = {
        {"copies", kiv_test::copies(300000, 1, 70000)},
        {"words", kiv_test::words(200000, 2)},
        {"small alphabet", kiv_test::random_bytes(150000, 3, 3)},
        {"runs", runs},
        {"periodic", periodic},
        {"stale bytes behind the end", stale},
        {"random", kiv_test::random_bytes(100000, 4)},
    };
    for (int method : {1, 5, 6, 7}) {
        for (const ModelCase& c : inputs) {
            ModelEncoder model(method, c.input);
            const std::vector<Code> expected = model.run();
            const std::vector<Code> got = kiv_test::lz_codes(method, c.input);
            ASSERT_EQ(got.size(), expected.size()) << c.what << " method " << method;
            EXPECT_TRUE(got == expected) << c.what << " method " << method;
            // Expanding the codes checks them against the input itself, which would expose a
            // mistake that the model and the encoder share.
            EXPECT_EQ(kiv_test::expand(got), c.input) << c.what << " method " << method;
        }
    }
}

TEST(EncodeLz, DistancesStayInsideTheDictionary) {
    for (int method : {1, 5, 6, 7}) {
        const std::uint32_t dicsiz = method == 1   ? 4096
                                     : method == 5 ? 8192
                                     : method == 6 ? 32768
                                                   : 65536;
        const int longest = method == 1 ? 60 : 256;
        const std::string input = kiv_test::copies(3 * dicsiz + 5000, 5, dicsiz + 100);
        const std::vector<Code> codes = kiv_test::lz_codes(method, input);
        std::uint32_t widest = 0;
        for (const Code& c : codes) {
            // Codes below 256 are literals and carry no distance.
            if (c.code < 256) continue;
            widest = std::max<std::uint32_t>(widest, c.position);
            ASSERT_GE(c.code - 253, 3);
            ASSERT_LE(c.code - 253, longest);
        }
        // The position is the distance less one, so the farthest distance, dicsiz - 1, gives
        // dicsiz - 2: 8190 for method 5.
        EXPECT_LE(widest, dicsiz - 2) << "method " << method;
        EXPECT_EQ(kiv_test::expand(codes), input) << "method " << method;
    }
}

} // namespace

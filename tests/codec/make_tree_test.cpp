// The Huffman code builder of the block encoder: tie order, canonical
// codes, single-symbol alphabets and the 16-bit length limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/encoder.h"

namespace {

struct Built {
    int root;
    std::vector<int> lengths;
    std::vector<std::string> codes; // bit strings, "" for unused symbols
    unsigned overlong;              // codes whose length limit was enforced
};

// Builds the code for `freqs` in an array laid out as the encoder's are.
Built build(const std::vector<std::uint16_t>& freqs) {
    const int n = static_cast<int>(freqs.size());
    std::vector<std::uint16_t> f(2 * n - 1 > n ? 2 * n - 1 : n + 1, 0);
    std::copy(freqs.begin(), freqs.end(), f.begin());
    std::vector<std::uint8_t> lens(n, 0xAA);
    std::vector<std::uint16_t> codes(n, 0xAAAA);
    kiv::TreeNodes nodes;
    Built b{kiv::make_tree(n, f.data(), lens.data(), codes.data(), nodes), {}, {}, 0};
    b.overlong = nodes.overlong;
    for (int i = 0; i < n; ++i) {
        b.lengths.push_back(lens[i]);
        std::string bits;
        for (int k = 0; k < lens[i]; ++k) bits += (codes[i] >> (15 - k)) & 1 ? '1' : '0';
        b.codes.push_back(bits);
    }
    return b;
}

struct TreeCase {
    std::vector<std::uint16_t> freqs;
    std::vector<int> lengths;
    std::vector<std::string> codes;
};

TEST(MakeTree, TieOrderAndCanonicalCodes) {
    const std::vector<TreeCase> cases = {
        // Symbols 0 and 4 leave the heap first and take the longer codes.
        {{1, 1, 1, 1, 1}, {3, 2, 2, 2, 3}, {"110", "00", "01", "10", "111"}},
        {{2, 1, 1}, {1, 2, 2}, {"0", "10", "11"}},
        {{3, 1, 1, 1, 2}, {1, 3, 3, 3, 3}, {"0", "100", "101", "110", "111"}},
        {{5, 5, 5, 5, 1, 1}, {2, 3, 2, 2, 4, 4}, {"00", "110", "01", "10", "1110", "1111"}},
        {{0, 900, 0, 3}, {0, 1, 0, 1}, {"", "0", "", "1"}},
        {{7, 1}, {1, 1}, {"0", "1"}},
    };
    for (const TreeCase& c : cases) {
        const Built b = build(c.freqs);
        EXPECT_GE(b.root, static_cast<int>(c.freqs.size()));
        EXPECT_EQ(b.lengths, c.lengths);
        EXPECT_EQ(b.codes, c.codes);
    }
}

TEST(MakeTree, RootCarriesTheTotal) {
    std::vector<std::uint16_t> f(2 * 19 - 1, 0);
    const std::vector<std::uint16_t> freqs = {4, 0, 9, 1, 1, 0, 30, 2};
    std::copy(freqs.begin(), freqs.end(), f.begin());
    std::array<std::uint8_t, 19> lens{};
    std::array<std::uint16_t, 19> codes{};
    const int root = kiv::make_tree(19, f.data(), lens.data(), codes.data());
    EXPECT_GE(root, 19);
    EXPECT_EQ(f[root], 47);
}

TEST(MakeTree, AtMostOneSymbol) {
    Built one = build({0, 0, 9, 0});
    EXPECT_EQ(one.root, 2);
    EXPECT_EQ(one.lengths, (std::vector<int>{0, 0, 0, 0}));
    Built none = build({0, 0, 0});
    EXPECT_EQ(none.root, 0);
    EXPECT_EQ(none.lengths, (std::vector<int>{0, 0, 0}));
}

TEST(MakeTree, LengthLimitKeepsTheCodeComplete) {
    // Fibonacci weights make a tree 21 levels deep.
    std::vector<std::uint16_t> freqs = {1, 1};
    while (freqs.size() < 22) freqs.push_back(freqs[freqs.size() - 1] + freqs[freqs.size() - 2]);
    // The codec writes nothing: the enforced limit is counted for the
    // caller, which prints the note.
    testing::internal::CaptureStderr();
    const Built b = build(freqs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(b.overlong, 1u);

    std::uint32_t kraft = 0;
    for (int l : b.lengths) {
        ASSERT_GE(l, 1);
        ASSERT_LE(l, 16);
        kraft += 1u << (16 - l);
    }
    EXPECT_EQ(kraft, 1u << 16);
    // Canonical: ordered by (length, symbol), each code is the previous one
    // plus one, shifted to its length.
    std::vector<int> order(freqs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return b.lengths[x] < b.lengths[y]; });
    EXPECT_EQ(b.codes[order.front()], std::string(b.lengths[order.front()], '0'));
    EXPECT_EQ(b.codes[order.back()], std::string(16, '1'));
    // The most frequent symbol keeps the shortest code.
    EXPECT_EQ(b.lengths.back(), 1);
}

TEST(MakeTree, NoDiagnosticWithinTheLimit) {
    std::vector<std::uint16_t> freqs(510, 0);
    for (int i = 0; i < 510; i += 3) freqs[i] = static_cast<std::uint16_t>(1 + i % 50);
    testing::internal::CaptureStderr();
    const Built b = build(freqs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(b.overlong, 0u);
    std::uint32_t kraft = 0;
    for (int l : b.lengths) kraft += l != 0 ? 1u << (16 - l) : 0;
    EXPECT_EQ(kraft, 1u << 16);
}

} // namespace

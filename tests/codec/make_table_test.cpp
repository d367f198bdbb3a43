// Lookup tables and tree nodes for canonical codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "codec/decode.h"
#include "codec/huffman.h"
#include "decode_test_support.h"

namespace {

using namespace kiv;
using kiv_decode_test::canonical_codes;
using kiv_decode_test::Code;

// Tables built over nodes of the test's own.
class MakeTable : public testing::Test {
  protected:
    std::array<std::uint16_t, 2 * NC - 1> left{};
    std::array<std::uint16_t, 2 * NC - 1> right{};
    bool complete = false;

    // Decodes the left-aligned 16-bit `bits` through `table`, as the decoders do.
    int lookup(const std::vector<std::uint16_t>& table, int n, int tablebits, unsigned bits) {
        unsigned j = table[bits >> (16 - tablebits)];
        for (unsigned mask = 1u << (15 - tablebits); j >= static_cast<unsigned>(n) && mask;
             mask >>= 1)
            j = (bits & mask) ? right[j] : left[j];
        return static_cast<int>(j);
    }

    std::vector<std::uint16_t> build(const std::vector<int>& lengths, int tablebits,
                                     std::uint16_t old_entries = 0xBEEF) {
        std::vector<std::uint8_t> len8(lengths.begin(), lengths.end());
        std::vector<std::uint16_t> table(1u << tablebits, old_entries);
        complete = kiv::make_table(static_cast<std::int16_t>(lengths.size()), len8.data(),
                                   static_cast<std::int16_t>(tablebits), table.data(), left, right);
        return table;
    }

    // Every symbol's canonical code, followed by arbitrary bits, finds it.
    void expect_all_symbols_decode(const std::vector<int>& lengths, int tablebits) {
        const std::vector<std::uint16_t> table = build(lengths, tablebits);
        const std::vector<Code> codes = canonical_codes(lengths);
        const int n = static_cast<int>(lengths.size());
        for (int s = 0; s < n; ++s) {
            if (lengths[s] == 0) continue;
            for (unsigned tail : {0u, 0xFFFFu, 0x5555u}) {
                const unsigned bits = (codes[s].bits << (16 - codes[s].length)) |
                                      (tail & ((1u << (16 - codes[s].length)) - 1));
                ASSERT_EQ(lookup(table, n, tablebits, bits & 0xFFFF), s) << "symbol " << s;
            }
        }
    }

    // Whether the lengths make a complete prefix code.
    bool is_complete(const std::vector<int>& lengths, int tablebits = 8) {
        build(lengths, tablebits);
        return complete;
    }
};

TEST_F(MakeTable, ShortCodesFillRunsOfEntries) {
    const std::vector<std::uint16_t> table = build({2, 1, 3, 3}, 8);
    for (unsigned k = 0; k < 256; ++k) {
        const int expected = k < 128 ? 1 : k < 192 ? 0 : k < 224 ? 2 : 3;
        ASSERT_EQ(table[k], expected) << k;
    }
}

TEST_F(MakeTable, CodesWithinIndexWidthUseNoNodes) {
    left.fill(0x7777);
    right.fill(0x7777);
    expect_all_symbols_decode({3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 0, 0}, 8);
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], 0x7777);
}

TEST_F(MakeTable, LongCodesContinueAsTreeFromSymbolCount) {
    // Lengths 1..15 and two of 16: the longest possible codes.
    std::vector<int> lengths;
    for (int len = 1; len <= 15; ++len) lengths.push_back(len);
    lengths.push_back(16);
    lengths.push_back(16);
    expect_all_symbols_decode(lengths, 8);
    const std::vector<std::uint16_t> table = build(lengths, 8);
    // The root of every code longer than 8 bits is the entry of 8 ones, and
    // its first node is numbered with the symbol count.
    EXPECT_EQ(table[255], lengths.size());
    expect_all_symbols_decode(lengths, 12);
}

TEST_F(MakeTable, CompleteCodeOverAllCSymbols) {
    // 492 codes of 9 bits, 9 of 8 and one each of 9 to 15 and two of 16
    // (a complete code), spread over the symbols in a scrambled order.
    std::vector<int> by_rank(492, 9);
    by_rank.insert(by_rank.end(), 9, 8);
    for (int len = 9; len <= 15; ++len) by_rank.push_back(len);
    by_rank.push_back(16);
    by_rank.push_back(16);
    ASSERT_EQ(by_rank.size(), static_cast<std::size_t>(NC));
    std::vector<int> lengths(NC);
    for (int r = 0; r < NC; ++r) lengths[(r * 7) % NC] = by_rank[r];
    EXPECT_TRUE(is_complete(lengths, C_TABLE_BITS));
    expect_all_symbols_decode(lengths, C_TABLE_BITS);
}

TEST_F(MakeTable, IncompleteOrOverfullCodesAreReported) {
    EXPECT_TRUE(is_complete({1, 2, 2}));
    EXPECT_FALSE(is_complete({1, 2}));    // incomplete
    EXPECT_FALSE(is_complete({1, 0, 0})); // one symbol is not a complete code
    EXPECT_FALSE(is_complete({1, 1, 1})); // overfull
}

// Damaged length tables stay inside the table and the node arrays, and every
// stored value is a symbol or a node.
TEST_F(MakeTable, DamagedLengthsStayInBounds) {
    const std::vector<std::vector<int>> damaged = {
        std::vector<int>(19, 1),                                   // wildly overfull
        std::vector<int>(19, 16),                                  // many long codes, incomplete
        {1, 17, 20, 0, 3},                                         // lengths above 16
        {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1, 1, 1}, // long codes then overfull short
    };
    testing::internal::CaptureStderr();
    for (const auto& lengths : damaged) {
        left.fill(0);
        right.fill(0);
        const std::vector<std::uint16_t> table = build(lengths, 8, 0);
        for (std::uint16_t v : table) ASSERT_LT(v, left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_LT(left[i], left.size());
            ASSERT_LT(right[i], right.size());
        }
    }
    // 510 symbols of 16 bits need more nodes than there are.
    std::vector<std::uint8_t> many(NC, 16);
    std::vector<std::uint16_t> table(1u << C_TABLE_BITS);
    kiv::make_table(NC, many.data(), C_TABLE_BITS, table.data(), left, right);
    for (std::uint16_t v : table) ASSERT_LT(v, left.size());
    testing::internal::GetCapturedStderr();
}

// All lengths 0 leave the table as it was: the single-symbol forms fill the
// table themselves and then build with an all-zero length table.
TEST_F(MakeTable, AllZeroLengthsLeaveTableAlone) {
    EXPECT_TRUE(is_complete({0, 0, 0, 0}));
    const std::vector<std::uint16_t> table = build({0, 0, 0, 0}, 8);
    for (std::uint16_t v : table) ASSERT_EQ(v, 0xBEEF);
}

} // namespace

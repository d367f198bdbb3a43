#include "common/crc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One byte at a time straight from the bit rule, independent of kiv's tables.
std::uint16_t crc_bitwise(const unsigned char* p, std::size_t n) {
    std::uint16_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
}

TEST(Crc, CheckValueAndEmpty) {
    const auto* digits = reinterpret_cast<const unsigned char*>("123456789");
    EXPECT_EQ(kiv::calc_header_crc(digits, 9), 0xBB3D);
    EXPECT_EQ(kiv::calc_header_crc(digits, 0), 0);
    EXPECT_EQ(kiv::update_crc(0, digits, 9), 0xBB3D);
}

TEST(Crc, TableFollowsBitRule) {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned char b = static_cast<unsigned char>(i);
        EXPECT_EQ(kiv::update_crc(0, &b, 1), crc_bitwise(&b, 1)) << i;
    }
}

// The multi-byte path must agree with the byte rule for every length and
// alignment, and chaining must equal one pass.
TEST(Crc, SlicedUpdateMatchesBytewise) {
    std::mt19937 gen(7);
    std::vector<unsigned char> data(1000);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t n = 0; n + offset <= 80; ++n)
            ASSERT_EQ(kiv::update_crc(0, data.data() + offset, n),
                      crc_bitwise(data.data() + offset, n))
                << offset << " " << n;
    std::uint16_t chained = 0;
    for (std::size_t at = 0; at < data.size(); at += 37)
        chained =
            kiv::update_crc(chained, data.data() + at, std::min<std::size_t>(37, data.size() - at));
    EXPECT_EQ(chained, crc_bitwise(data.data(), data.size()));
}

// The folding path (where the processor has it) against the tables: every
// length from 0 to 4096 at every alignment within 16 bytes and two start
// values, then random lengths and start values over buffers of up to
// 4 MiB, including lengths just around the multiples of the 64-byte step.
TEST(Crc, UpdateEqualsTableMethod) {
    std::mt19937 gen(11);
    std::vector<unsigned char> data(4096 + 16);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    for (const std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0xB3A7}})
        for (std::size_t offset = 0; offset < 16; ++offset)
            for (std::size_t n = 0; n <= 4096; ++n)
                ASSERT_EQ(kiv::update_crc(start, data.data() + offset, n),
                          kiv::update_crc_by_table(start, data.data() + offset, n))
                    << start << " " << offset << " " << n;

    std::vector<unsigned char> big(std::size_t{4} << 20);
    for (auto& b : big) b = static_cast<unsigned char>(gen());
    std::vector<std::size_t> lengths = {big.size(), big.size() - 1, (1u << 20) + 63,
                                        (1u << 20) + 64, (1u << 20) + 65};
    for (int i = 0; i < 24; ++i) lengths.push_back(gen() % big.size());
    for (const std::size_t n : lengths) {
        const std::size_t offset = gen() % (big.size() - n + 1);
        const auto start = static_cast<std::uint16_t>(gen());
        ASSERT_EQ(kiv::update_crc(start, big.data() + offset, n),
                  kiv::update_crc_by_table(start, big.data() + offset, n))
            << n << " " << offset;
    }
}

// Runs of one value, which give the multiplications long strings of equal
// bits, and the bitwise rule over a long buffer.
TEST(Crc, FoldingOverUniformData) {
    for (const int value : {0x00, 0xFF, 0x01, 0x80}) {
        const std::vector<unsigned char> run(100000, static_cast<unsigned char>(value));
        EXPECT_EQ(kiv::update_crc(0, run.data(), run.size()), crc_bitwise(run.data(), run.size()))
            << value;
        EXPECT_EQ(kiv::update_crc(0xFFFF, run.data(), run.size()),
                  kiv::update_crc_by_table(0xFFFF, run.data(), run.size()))
            << value;
    }
}

} // namespace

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
    EXPECT_EQ(kiv::crc, 0xBB3D);
    EXPECT_EQ(kiv::calc_header_crc(digits, 0), 0);
    EXPECT_EQ(kiv::crc, 0);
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

} // namespace

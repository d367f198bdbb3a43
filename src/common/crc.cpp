// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 in reflected form), start
// value 0, no final inversion.
//
// `update_crc` is the hot path of every data transfer. It uses slicing-by-8:
// table k holds the CRC of byte i followed by k zero bytes, so eight input
// bytes fold into the 16-bit value with eight independent lookups and one
// XOR tree instead of eight dependent steps. The tables are built at compile
// time.
#include "common/crc.h"

#include <array>

namespace kiv {

namespace {

constexpr std::uint16_t crc_polynomial_reflected = 0xA001;

// Entry i: i put through eight steps of shift right, XOR the polynomial when
// the bit shifted out was 1.
constexpr std::uint16_t crc_of_byte(std::uint32_t i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ crc_polynomial_reflected : c >> 1;
    return static_cast<std::uint16_t>(c);
}

using SliceTables = std::array<std::array<std::uint16_t, 256>, 8>;

// slice[k][i] = CRC register after byte i followed by k zero bytes.
constexpr SliceTables make_slice_tables() {
    SliceTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) t[0][i] = crc_of_byte(i);
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<std::uint16_t>(t[0][prev & 0xFF] ^ (prev >> 8));
        }
    return t;
}

constexpr SliceTables slice = make_slice_tables();

static_assert(slice[0][1] == 0xC0C1, "CRC-16/ARC table");

inline std::uint16_t update_byte(std::uint16_t c, unsigned char b) {
    return static_cast<std::uint16_t>(slice[0][(c ^ b) & 0xFF] ^ (c >> 8));
}

} // namespace

// The running data CRC: reset by each codec request, updated by the CRC-checked
// transfer and by calc_header_crc.
std::uint16_t crc = 0;

std::uint16_t update_crc(std::uint16_t value, const unsigned char* p, std::size_t n) {
    std::uint32_t c = value;
    while (n >= 8) {
        // Assembled little-endian whatever the host order; compilers turn this
        // into a single load.
        std::uint32_t lo =
            static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        std::uint32_t hi =
            static_cast<std::uint32_t>(p[4]) | static_cast<std::uint32_t>(p[5]) << 8 |
            static_cast<std::uint32_t>(p[6]) << 16 | static_cast<std::uint32_t>(p[7]) << 24;
        lo ^= c;
        c = slice[7][lo & 0xFF] ^ slice[6][(lo >> 8) & 0xFF] ^ slice[5][(lo >> 16) & 0xFF] ^
            slice[4][lo >> 24] ^ slice[3][hi & 0xFF] ^ slice[2][(hi >> 8) & 0xFF] ^
            slice[1][(hi >> 16) & 0xFF] ^ slice[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    std::uint16_t c16 = static_cast<std::uint16_t>(c);
    while (n-- > 0) c16 = update_byte(c16, *p++);
    return c16;
}

std::uint16_t calc_header_crc(const unsigned char* p, std::size_t n) {
    crc = update_crc(0, p, n);
    return crc;
}

} // namespace kiv

// Plain LZSS streams without Huffman codes: "-lzs-" (flag bits, 2 KiB ring)
// and "-lz5-" (flag bytes, 4 KiB ring with a fixed initial content).
#include <algorithm>
#include <array>
#include <cstring>

#include "codec/codec.h"
#include "codec/decode.h"

namespace kiv {

namespace {

constexpr std::uint32_t lzs_ring = 2048;
constexpr std::uint32_t lz5_ring = 4096;
// A match's first byte is at ring position (position field + offset).
constexpr std::uint32_t lzs_position_offset = 17;
constexpr std::uint32_t lz5_position_offset = 18;

// The "-lz5-" ring before the first item: 18 spaces, 13 copies of each byte
// value in turn, the values upwards, the values downwards, 128 zeros and
// spaces to the end.
constexpr std::array<unsigned char, lz5_ring> make_lz5_ring() {
    std::array<unsigned char, lz5_ring> ring{};
    std::size_t at = 0;
    for (; at < lz5_position_offset; ++at) ring[at] = ' ';
    for (int value = 0; value < 256; ++value)
        for (int k = 0; k < 13; ++k) ring[at++] = static_cast<unsigned char>(value);
    for (int value = 0; value < 256; ++value) ring[at++] = static_cast<unsigned char>(value);
    for (int value = 255; value >= 0; --value) ring[at++] = static_cast<unsigned char>(value);
    for (int k = 0; k < 128; ++k) ring[at++] = 0;
    while (at < lz5_ring) ring[at++] = ' ';
    return ring;
}

constexpr std::array<unsigned char, lz5_ring> lz5_initial_ring = make_lz5_ring();
static_assert(lz5_initial_ring[18] == 0 && lz5_initial_ring[31] == 1 &&
              lz5_initial_ring[3346] == 0 && lz5_initial_ring[3601] == 255 &&
              lz5_initial_ring[3602] == 255 && lz5_initial_ring[3857] == 0 &&
              lz5_initial_ring[3985] == 0 && lz5_initial_ring[3986] == ' ');

} // namespace

void Decoder::decode_start_lzs() {
    init_getbits();
}

std::uint16_t Decoder::decode_c_lzs() {
    if (getbits(1) != 0) return getbits(8);
    lzs_matchpos = getbits(11);
    return static_cast<std::uint16_t>(UCHAR_MAX_PLUS_1 + getbits(4));
}

std::uint16_t Decoder::decode_p_lzs() {
    return static_cast<std::uint16_t>(
        (loc - static_cast<std::uint32_t>(lzs_matchpos) - lzs_position_offset - 1) &
        (lzs_ring - 1));
}

void Decoder::decode_start_lz5() {
    lzs_flagcnt = 0;
    init_getbytes();
    const std::size_t ring = std::min<std::size_t>(dicsiz, lz5_ring);
    if (ring > lz5_position_offset)
        std::memcpy(text + lz5_position_offset, lz5_initial_ring.data() + lz5_position_offset,
                    ring - lz5_position_offset);
}

std::uint16_t Decoder::decode_c_lz5() {
    if (lzs_flagcnt == 0) {
        lzs_flagcnt = 8;
        lzs_flag = getbyte();
    }
    --lzs_flagcnt;
    int c = getbyte();
    if ((lzs_flag & 1) == 0) {
        // A match: b1, then b2 with position bits 8..11 high, length - 3 low.
        lzs_matchpos = c;
        const int b = getbyte();
        lzs_matchpos += (b & 0xF0) << 4;
        c = static_cast<int>(UCHAR_MAX_PLUS_1) + (b & 0x0F);
    }
    lzs_flag >>= 1;
    // A byte the archive could not deliver is -1, all ones as a code.
    return static_cast<std::uint16_t>(c);
}

std::uint16_t Decoder::decode_p_lz5() {
    return static_cast<std::uint16_t>(
        (loc - static_cast<std::uint32_t>(lzs_matchpos) - lz5_position_offset - 1) &
        (lz5_ring - 1));
}

} // namespace kiv

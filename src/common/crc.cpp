// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 in reflected form), start
// value 0, no final inversion.
//
// `update_crc` is the hot path of every data transfer. Two ways compute it:
//
// By the tables (slicing-by-8): table k holds the CRC of byte i followed by
// k zero bytes, so eight input bytes fold into the 16-bit value with eight
// independent lookups and one XOR tree instead of eight dependent steps. The
// tables are built at compile time. This serves short buffers, the tails of
// long ones and processors without carry-less multiplication.
//
// By folding, with carry-less multiplication (PCLMULQDQ on x86-64, PMULL on
// AArch64), chosen at run time from the processor's features. Read the data
// as one polynomial over GF(2), its first bit the highest power; the CRC is
// that polynomial times x^16 modulo P = x^16 + x^15 + x^2 + 1, so the data
// can be replaced by any shorter polynomial congruent to it modulo P. A
// 16-byte chunk X loaded little-endian holds its first bit in bit 0 (the
// reflected order): its low half is the reversed upper part X_hi, its high
// half the reversed lower part X_lo. Moving X forward over d bits of later
// data is X * x^d = X_hi * x^(d+64) + X_lo * x^d, and each product is a
// 64-by-16-bit carry-less multiplication by the constant x^k mod P, whose
// result (under 80 bits) is again a chunk in the same order. The product of
// two reversed 64-bit values comes out reversed over 127 bits, i.e. one
// power of x too high in the 128-bit order, hence the constants x^(k-1).
// Four chunks are folded at a time over 512 bits (64 bytes a step, four
// independent multiplications in flight); at the end they are folded into
// one, the last whole chunks are folded in singly, and the remaining chunk
// and the tail go through the tables. The start value enters by XOR into
// the first two bytes, as the table method would take it.
#include "common/crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KIV_CRC_PCLMUL 1
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES) && defined(__linux__)
#define KIV_CRC_PMULL 1
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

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

#if defined(KIV_CRC_PCLMUL) || defined(KIV_CRC_PMULL)

// The polynomial in normal order, x^16 included.
constexpr std::uint32_t crc_polynomial = 0x18005;

// x^k mod P.
constexpr std::uint32_t x_power_mod(int k) {
    std::uint32_t r = 1;
    for (int i = 0; i < k; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= crc_polynomial;
    }
    return r;
}

constexpr std::uint64_t reverse_64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
    return r;
}

// The pair of multipliers that moves a chunk forward over `distance` bits:
// for its low half (X_hi) and for its high half (X_lo).
struct FoldConstants {
    std::uint64_t for_low;
    std::uint64_t for_high;
};
constexpr FoldConstants fold_constants(int distance) {
    return {reverse_64(x_power_mod(distance + 63)), reverse_64(x_power_mod(distance - 1))};
}
constexpr FoldConstants fold_512 = fold_constants(512);
constexpr FoldConstants fold_128 = fold_constants(128);
static_assert(fold_128.for_low == 0xCCD0000000000000u && fold_128.for_high == 0xC100000000000000u);

// Below this length the tables are as fast.
constexpr std::size_t fold_threshold = 128;

#endif

#if defined(KIV_CRC_PCLMUL)

// The 16-byte chunks and their steps with PCLMULQDQ; the folding functions
// are compiled for it and only called when the processor has it.
#define KIV_FOLD_TARGET __attribute__((target("pclmul,sse2")))

struct Chunks {
    using Chunk = __m128i;
    struct Multipliers {
        __m128i both; // for the low half in the low lane, for the high half in the high one
    };
    KIV_FOLD_TARGET static Multipliers multipliers(FoldConstants k) {
        return {
            _mm_set_epi64x(static_cast<long long>(k.for_high), static_cast<long long>(k.for_low))};
    }
    KIV_FOLD_TARGET static Chunk load(const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    KIV_FOLD_TARGET static void store(unsigned char* p, Chunk x) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
    }
    KIV_FOLD_TARGET static Chunk add(Chunk a, Chunk b) { return _mm_xor_si128(a, b); }
    KIV_FOLD_TARGET static Chunk fold(Chunk x, const Multipliers& k) {
        return _mm_xor_si128(_mm_clmulepi64_si128(x, k.both, 0x00),
                             _mm_clmulepi64_si128(x, k.both, 0x11));
    }
};

bool folding_available() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

#elif defined(KIV_CRC_PMULL)

#define KIV_FOLD_TARGET

// The 16-byte chunks and their steps with PMULL.
struct Chunks {
    using Chunk = uint8x16_t;
    struct Multipliers {
        poly64_t for_low;
        poly64_t for_high;
    };
    static Multipliers multipliers(FoldConstants k) { return {k.for_low, k.for_high}; }
    static Chunk load(const unsigned char* p) { return vld1q_u8(p); }
    static void store(unsigned char* p, Chunk x) { vst1q_u8(p, x); }
    static Chunk add(Chunk a, Chunk b) { return veorq_u8(a, b); }
    static Chunk fold(Chunk x, const Multipliers& k) {
        const poly64x2_t v = vreinterpretq_p64_u8(x);
        const poly128_t lo = vmull_p64(vgetq_lane_p64(v, 0), k.for_low);
        const poly128_t hi = vmull_p64(vgetq_lane_p64(v, 1), k.for_high);
        return veorq_u8(vreinterpretq_u8_p128(lo), vreinterpretq_u8_p128(hi));
    }
};

bool folding_available() {
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
}

#endif

#if defined(KIV_CRC_PCLMUL) || defined(KIV_CRC_PMULL)

// n is at least 64.
KIV_FOLD_TARGET std::uint16_t update_crc_by_folding(std::uint16_t value, const unsigned char* p,
                                                    std::size_t n) {
    using C = Chunks;
    const C::Multipliers k512 = C::multipliers(fold_512);
    const C::Multipliers k128 = C::multipliers(fold_128);
    unsigned char first[16];
    std::memcpy(first, p, sizeof first);
    first[0] = static_cast<unsigned char>(first[0] ^ (value & 0xFF));
    first[1] = static_cast<unsigned char>(first[1] ^ (value >> 8));
    C::Chunk a0 = C::load(first);
    C::Chunk a1 = C::load(p + 16);
    C::Chunk a2 = C::load(p + 32);
    C::Chunk a3 = C::load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        a0 = C::add(C::fold(a0, k512), C::load(p));
        a1 = C::add(C::fold(a1, k512), C::load(p + 16));
        a2 = C::add(C::fold(a2, k512), C::load(p + 32));
        a3 = C::add(C::fold(a3, k512), C::load(p + 48));
    }
    C::Chunk x = C::add(C::fold(a0, k128), a1);
    x = C::add(C::fold(x, k128), a2);
    x = C::add(C::fold(x, k128), a3);
    for (; n >= 16; p += 16, n -= 16) x = C::add(C::fold(x, k128), C::load(p));
    unsigned char rest[16];
    C::store(rest, x);
    return update_crc_by_table(update_crc_by_table(0, rest, sizeof rest), p, n);
}

#endif

} // namespace

std::uint16_t update_crc_by_table(std::uint16_t value, const unsigned char* p, std::size_t n) {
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

bool crc_folds() {
#if defined(KIV_CRC_PCLMUL) || defined(KIV_CRC_PMULL)
    return folding_available();
#else
    return false;
#endif
}

std::uint16_t update_crc(std::uint16_t value, const unsigned char* p, std::size_t n) {
#if defined(KIV_CRC_PCLMUL) || defined(KIV_CRC_PMULL)
    if (n >= fold_threshold && folding_available()) return update_crc_by_folding(value, p, n);
#endif
    return update_crc_by_table(value, p, n);
}

std::uint16_t calc_header_crc(const unsigned char* p, std::size_t n) {
    return update_crc(0, p, n);
}

} // namespace kiv

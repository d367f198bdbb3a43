// The bit reader: codes of 0 to 16 bits, most significant bit first. Reading
// never takes a byte beyond the entry's compressed data (`compsize`).
//
// Reading is the innermost step of every decoder, so `fillbuf` and `getbits`
// are inline: the stream's next bits wait in a 64-bit look-ahead that is
// refilled from a private block buffer, itself refilled with one fread of at
// most the entry's remaining bytes. `bitbuf` always holds the next 16 bits, as
// the decoders expect when they peek at it. While reading, `compsize` counts
// the entry's bytes not yet taken from `infile` (read ahead into the buffer or
// not), so a caller reading an archive from a pipe knows what is left of the
// entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kiv {

extern std::uint16_t bitbuf;

// fillbuf(n) and getbits(n), n of 0 to 16, are defined inline below.
void init_getbits();

// Whole-byte reading of the same bounded input, for "-lz5-", whose stream is
// bytes rather than bits. `init_getbytes` starts an entry without touching
// the bit state or the text conversion; `getbyte` gives the next byte, or -1
// when the entry's bytes are used up or the archive could not deliver them.
void init_getbytes();
int getbyte();

namespace bitio_detail {
// Next stream bits, left-aligned; the top `lookahead_bits` of them are
// valid (the rest are 0 or copies of the following input bits). At least 16
// are valid between calls; past the entry's end the stream is 0 bits and
// `lookahead_bits` is kept at 64.
extern std::uint64_t lookahead;
extern int lookahead_bits;
// Entry bytes taken from `infile` and not yet shifted into the look-ahead:
// input_buffer[input_pos .. input_end). A decoder that keeps the look-ahead
// in locals may take bytes from here itself, under the rules of `refill`,
// and must store its state back before calling anything else that reads.
constexpr std::size_t input_block = 16384;
extern std::array<unsigned char, input_block> input_buffer;
extern std::size_t input_pos;
extern std::size_t input_end;
// Tops the look-ahead up to at least 57 valid bits, or marks the stream as
// ended (64 valid bits, all further bits 0).
void refill();
void fillbuf_long(unsigned n);

// The 8 bytes at p as one big-endian word (the first byte on top).
inline std::uint64_t load_big_endian_64(const unsigned char* p) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | p[i];
    return word;
}
} // namespace bitio_detail

inline void fillbuf(std::uint8_t n) {
    using namespace bitio_detail;
    if (n > 16) [[unlikely]] {
        fillbuf_long(n);
        return;
    }
    lookahead <<= n;
    lookahead_bits -= n;
    if (lookahead_bits < 16) refill();
    bitbuf = static_cast<std::uint16_t>(lookahead >> 48);
}

inline std::uint16_t getbits(std::uint8_t n) {
    const std::uint16_t x = n == 0 ? 0 : static_cast<std::uint16_t>(bitbuf >> (16 - n));
    fillbuf(n);
    return x;
}

} // namespace kiv

// The bit reader of compressed entry data.
//
// Bytes come from `infile` in blocks of at most the entry's remaining
// compressed size, so not one byte of the next entry is ever read, and the
// per-byte cost is a buffer index instead of a library call.
#include <cstring>

#include "codec/decode.h"

namespace kiv {

void BitReader::reset_input() {
    input_pos = 0;
    input_end = 0;
    input_valid = 0;
}

// Takes the next block of the entry from `infile`; false once the entry's
// bytes are all taken.
bool BitReader::refill_input() {
    if (compsize == 0) return false;
    const std::size_t want = compsize < input_block ? compsize : input_block;
    const std::size_t got =
        infile != nullptr ? infile->read(std::span(input_buffer.data(), want)) : 0;
    if (got < want) std::memset(input_buffer.data() + got, 0xFF, want - got);
    compsize -= static_cast<std::uint32_t>(want);
    input_pos = 0;
    input_end = want;
    input_valid = got;
    return true;
}

void BitReader::refill() {
    for (;;) {
        if (input_end - input_pos >= 8) {
            // Eight entry bytes at once: OR them in below the valid bits and
            // count only the whole bytes that fitted. The bits of a partly
            // fitting byte are the stream's own bits, so OR-ing them in again
            // at the next refill changes nothing.
            lookahead |= load_big_endian_64(input_buffer.data() + input_pos) >> lookahead_bits;
            const int taken = (63 - lookahead_bits) >> 3;
            input_pos += static_cast<std::size_t>(taken);
            lookahead_bits += taken * 8;
            return;
        }
        while (input_pos < input_end && lookahead_bits <= 56) {
            lookahead |= static_cast<std::uint64_t>(input_buffer[input_pos++])
                         << (56 - lookahead_bits);
            lookahead_bits += 8;
        }
        if (lookahead_bits > 56) return;
        if (!refill_input()) {
            // Past the entry: the look-ahead's low bits are already 0.
            lookahead_bits = 64;
            return;
        }
    }
}

void BitReader::fillbuf_long(unsigned n) {
    while (n > 16) {
        fillbuf(16);
        n -= 16;
    }
    fillbuf(static_cast<std::uint8_t>(n));
}

void BitReader::init_getbits() {
    reset_input();
    lookahead = 0;
    lookahead_bits = 0;
    refill();
    bitbuf = static_cast<std::uint16_t>(lookahead >> 48);
}

void BitReader::init_getbytes() {
    reset_input();
}

int BitReader::getbyte() {
    if (input_pos == input_end && !refill_input()) return -1;
    const std::size_t at = input_pos++;
    return at < input_valid ? input_buffer[at] : -1;
}

} // namespace kiv

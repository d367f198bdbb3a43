// The bit reader of compressed entry data (the writer is the encoder's).
//
// Reader: bytes come from `infile` in blocks of at most the entry's remaining
// compressed size, so not one byte of the next entry is ever read, and the
// per-byte cost is a buffer index instead of a library call. A short read
// (end of file or error inside the entry) leaves its missing bytes as 0xFF,
// the value a failed single-byte read would have put into the stream.

#include "codec/bitio.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "codec/crcio.h"
#include "common/messages.h"

namespace kiv {

// Next 16 bits.
std::uint16_t bitbuf = 0;

namespace bitio_detail {
std::uint64_t lookahead = 0;
int lookahead_bits = 0;
std::array<unsigned char, input_block> input_buffer;
std::size_t input_pos = 0;
std::size_t input_end = 0;
} // namespace bitio_detail

namespace {

using bitio_detail::input_block;
using bitio_detail::input_buffer;
using bitio_detail::input_end;
using bitio_detail::input_pos;

// Bytes of input_buffer from input_valid on were not delivered by the
// stream.
std::size_t input_valid = 0;

void reset_input() {
    input_pos = 0;
    input_end = 0;
    input_valid = 0;
}

// Takes the next block of the entry from `infile`; false once the entry's
// bytes are all taken.
bool refill_input() {
    if (compsize == 0) return false;
    const std::size_t want = compsize < input_block ? compsize : input_block;
    const std::size_t got =
        infile != nullptr ? std::fread(input_buffer.data(), 1, want, infile) : 0;
    if (got < want) std::memset(input_buffer.data() + got, 0xFF, want - got);
    compsize -= static_cast<std::uint32_t>(want);
    input_pos = 0;
    input_end = want;
    input_valid = got;
    return true;
}

} // namespace

namespace bitio_detail {

// Tops the look-ahead up to at least 57 valid bits, or marks the stream as
// ended (all further bits 0).
void refill() {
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

void fillbuf_long(unsigned n) {
    while (n > 16) {
        fillbuf(16);
        n -= 16;
    }
    fillbuf(static_cast<std::uint8_t>(n));
}

} // namespace bitio_detail

void init_getbits() {
    using namespace bitio_detail;
    reset_input();
    lookahead = 0;
    lookahead_bits = 0;
    refill();
    bitbuf = static_cast<std::uint16_t>(lookahead >> 48);
    putc_euc_cache = -1;
}

void init_getbytes() {
    reset_input();
}

int getbyte() {
    if (input_pos == input_end && !refill_input()) return -1;
    const std::size_t at = input_pos++;
    return at < input_valid ? input_buffer[at] : -1;
}

} // namespace kiv

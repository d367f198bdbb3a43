// Static Huffman block encoder: codes are collected per block in `buf`, then
// the block is written with codes fitted to its own frequencies.
#include "codec/huf_encode.h"

#include <bit>
#include <cstdlib>

#include "codec/bitio.h"
#include "codec/codec.h"
#include "codec/huffman.h"

namespace kiv {

unsigned char* buf = nullptr;
std::uint32_t bufsiz = 0;

namespace {

std::uint16_t output_pos = 0;  // next free byte of buf
std::uint16_t output_mask = 0; // flag bit of the next code; 0 before the first
std::uint16_t cpos = 0;        // flag byte of the current group

// P symbol of a position value: its bit length.
int position_symbol(std::uint16_t p) {
    return std::bit_width(p);
}

// Count of C lengths to send: up to the last non-zero one.
int c_len_count() {
    int n = NC;
    while (n > 0 && c_len[n - 1] == 0) --n;
    return n;
}

void clear_frequencies() {
    for (int i = 0; i < NC; ++i) c_freq[i] = 0;
    for (int i = 0; i < np; ++i) p_freq[i] = 0;
}

} // namespace

unsigned char* alloc_buf() {
    bufsiz = 32768;
    for (;;) {
        buf = static_cast<unsigned char*>(std::malloc(bufsiz));
        if (buf != nullptr) return buf;
        bufsiz = bufsiz / 10 * 9;
        if (bufsiz <= 4095) return nullptr;
    }
}

void count_t_freq() {
    for (int i = 0; i < NT; ++i) t_freq[i] = 0;
    const int n = c_len_count();
    int i = 0;
    while (i < n) {
        const int k = c_len[i++];
        if (k != 0) {
            t_freq[k + 2]++;
            continue;
        }
        int run = 1;
        while (i < n && c_len[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            t_freq[0] += static_cast<std::uint16_t>(run);
        } else if (run <= 18) {
            t_freq[1]++;
        } else if (run == 19) {
            t_freq[0]++;
            t_freq[1]++;
        } else {
            t_freq[2]++;
        }
    }
}

void write_pt_len(int nn, int nbit, int special) {
    while (nn > 0 && pt_len[nn - 1] == 0) --nn;
    putbits(static_cast<std::uint8_t>(nbit), static_cast<std::uint16_t>(nn));
    int i = 0;
    while (i < nn) {
        const int k = pt_len[i++];
        if (k <= 6)
            putbits(3, static_cast<std::uint16_t>(k));
        else
            putbits(static_cast<std::uint8_t>(k - 3), 0xFFFE); // k - 4 ones, then a 0
        if (i == special) {
            while (i < 6 && pt_len[i] == 0) ++i;
            putbits(2, static_cast<std::uint16_t>(i - 3));
        }
    }
}

void write_c_len() {
    const int n = c_len_count();
    putbits(CBIT, static_cast<std::uint16_t>(n));
    int i = 0;
    while (i < n) {
        const int k = c_len[i++];
        if (k != 0) {
            putcode(pt_len[k + 2], pt_code[k + 2]);
            continue;
        }
        int run = 1;
        while (i < n && c_len[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            for (int j = 0; j < run; ++j) putcode(pt_len[0], pt_code[0]);
        } else if (run <= 18) {
            putcode(pt_len[1], pt_code[1]);
            putbits(4, static_cast<std::uint16_t>(run - 3));
        } else if (run == 19) {
            putcode(pt_len[0], pt_code[0]);
            putcode(pt_len[1], pt_code[1]);
            putbits(4, 15);
        } else {
            putcode(pt_len[2], pt_code[2]);
            putbits(CBIT, static_cast<std::uint16_t>(run - 20));
        }
    }
}

void encode_c(int c) {
    putcode(c_len[c], c_code[c]);
}

void encode_p(std::uint16_t p) {
    const int b = position_symbol(p);
    putcode(pt_len[b], pt_code[b]);
    if (b > 1) putbits(static_cast<std::uint8_t>(b - 1), p);
}

void send_block() {
    int root = make_tree(NC, c_freq.data(), c_len.data(), c_code.data());
    const std::uint16_t size = c_freq[root];
    putbits(16, size);
    if (root >= NC) {
        count_t_freq();
        root = make_tree(NT, t_freq.data(), pt_len.data(), pt_code.data());
        if (root >= NT) {
            write_pt_len(NT, TBIT, 3);
        } else {
            putbits(TBIT, 0);
            putbits(TBIT, static_cast<std::uint16_t>(root));
        }
        write_c_len();
    } else {
        // One C symbol: its code takes no bits.
        putbits(TBIT, 0);
        putbits(TBIT, 0);
        putbits(CBIT, 0);
        putbits(CBIT, static_cast<std::uint16_t>(root));
    }
    root = make_tree(np, p_freq.data(), pt_len.data(), pt_code.data());
    if (root >= np) {
        write_pt_len(np, pbit, -1);
    } else {
        putbits(static_cast<std::uint8_t>(pbit), 0);
        putbits(static_cast<std::uint8_t>(pbit), static_cast<std::uint16_t>(root));
    }

    std::uint32_t at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < size; ++i) {
        if (i % 8 == 0)
            flags = buf[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            const int k = buf[at];
            const auto position = static_cast<std::uint16_t>((buf[at + 1] << 8) | buf[at + 2]);
            at += 3;
            encode_c(k + 256);
            encode_p(position);
        } else {
            encode_c(buf[at++]);
        }
        if (unpackable) return;
    }
    clear_frequencies();
}

void encode_start_st1() {
    if (dicbit <= 13) {
        np = 14;
        pbit = 4;
    } else {
        np = dicbit == 16 ? 17 : 16;
        pbit = 5;
    }
    clear_frequencies();
    output_pos = 0;
    output_mask = 0;
    init_putbits();
    buf[0] = 0;
}

void output_st1(std::uint16_t c, std::uint16_t p) {
    output_mask >>= 1;
    if (output_mask == 0) {
        output_mask = 0x80;
        if (output_pos >= bufsiz - 24) {
            send_block();
            if (unpackable) return;
            output_pos = 0;
        }
        cpos = output_pos;
        buf[output_pos++] = 0;
    }
    buf[output_pos++] = static_cast<unsigned char>(c);
    c_freq[c]++;
    if (c >= UCHAR_MAX_PLUS_1) {
        buf[cpos] |= static_cast<unsigned char>(output_mask);
        buf[output_pos++] = static_cast<unsigned char>(p >> 8);
        buf[output_pos++] = static_cast<unsigned char>(p);
        p_freq[position_symbol(p)]++;
    }
}

void encode_end_st1() {
    if (unpackable) return;
    send_block();
    putbits(7, 0);
}

} // namespace kiv

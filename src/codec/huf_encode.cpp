// The encoder's entropy coders and its bit writer.
//
// Static Huffman blocks: codes are collected per block in the block buffer,
// then the block is written with codes fitted to its own frequencies.
// Adaptive Huffman: each code walks its leaf's path up the tree, which is
// then updated exactly as the reader will update its own.
#include <bit>
#include <new>

#include "codec/encoder.h"
#include "codec/static_trees.h"

namespace kiv {

namespace {

// P symbol of a position value: its bit length.
int position_symbol(std::uint16_t p) {
    return std::bit_width(p);
}

} // namespace

void BitWriter::start(ByteSink& sink, std::uint32_t limit) {
    sink_ = &sink;
    limit_ = limit;
    size_ = 0;
    full_ = false;
    subbitbuf_ = 0;
    bitcount_ = 8;
    fill_ = 0;
}

// Only whole bytes leave here; bits still gathering in `subbitbuf_` stay behind, so a coder pads
// its last byte first (see BlockCoder::end).
void BitWriter::flush() {
    if (fill_ != 0 && sink_ != nullptr) sink_->write(std::span(block_.data(), fill_));
    fill_ = 0;
}

BlockCoder::BlockCoder() {
    std::size_t size = 32768;
    for (;;) {
        try {
            buf_.resize(size);
            return;
        } catch (const std::bad_alloc&) {
            size = size / 10 * 9;
            if (size <= 4095) throw;
        }
    }
}

// Count of C lengths to send: up to the last non-zero one.
int BlockCoder::c_len_count() const {
    int n = NC;
    while (n > 0 && c_len_[n - 1] == 0) --n;
    return n;
}

void BlockCoder::clear_frequencies() {
    for (int i = 0; i < NC; ++i) c_freq_[i] = 0;
    for (int i = 0; i < positions_.np; ++i) p_freq_[i] = 0;
}

// Must split zero runs exactly as write_c_len does, or that would send a T symbol that was never
// counted and has no code. A length k becomes symbol k + 2, since 0 to 2 stand for zeros.
void BlockCoder::count_t_freq() {
    for (int i = 0; i < NT; ++i) t_freq_[i] = 0;
    const int n = c_len_count();
    int i = 0;
    while (i < n) {
        const int k = c_len_[i++];
        if (k != 0) {
            t_freq_[k + 2]++;
            continue;
        }
        int run = 1;
        while (i < n && c_len_[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            t_freq_[0] += static_cast<std::uint16_t>(run);
        } else if (run <= 18) {
            t_freq_[1]++;
        } else if (run == 19) {
            // Symbol 1 covers runs of 3 to 18 and symbol 2 starts at 20, so 19 zeros go out as a
            // single zero and a run of 18.
            t_freq_[0]++;
            t_freq_[1]++;
        } else {
            t_freq_[2]++;
        }
    }
}

void BlockCoder::write_pt_len(int nn, int nbit, int special) {
    while (nn > 0 && pt_len_[nn - 1] == 0) --nn;
    out_->putbits(static_cast<std::uint8_t>(nbit), static_cast<std::uint16_t>(nn));
    int i = 0;
    while (i < nn) {
        const int k = pt_len_[i++];
        // Lengths from 7 on continue in unary: k = 9 sends the six low bits of 0xFFFE, 111110,
        // which the reader takes as 7 plus two.
        if (k <= 6)
            out_->putbits(3, static_cast<std::uint16_t>(k));
        else
            out_->putbits(static_cast<std::uint8_t>(k - 3), 0xFFFE); // k - 4 ones, then a 0
        // After the third T length, two bits tell how many of the next lengths are 0 and left out.
        // The skip may pass `nn`: with nn = 3 it writes 3 and the outer loop ends. The position
        // code passes -1, which never matches.
        if (i == special) {
            while (i < 6 && pt_len_[i] == 0) ++i;
            out_->putbits(2, static_cast<std::uint16_t>(i - 3));
        }
    }
}

void BlockCoder::write_c_len() {
    const int n = c_len_count();
    out_->putbits(CBIT, static_cast<std::uint16_t>(n));
    int i = 0;
    while (i < n) {
        const int k = c_len_[i++];
        if (k != 0) {
            out_->putcode(pt_len_[k + 2], pt_code_[k + 2]);
            continue;
        }
        int run = 1;
        while (i < n && c_len_[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            for (int j = 0; j < run; ++j) out_->putcode(pt_len_[0], pt_code_[0]);
        } else if (run <= 18) {
            out_->putcode(pt_len_[1], pt_code_[1]);
            out_->putbits(4, static_cast<std::uint16_t>(run - 3));
        } else if (run == 19) {
            out_->putcode(pt_len_[0], pt_code_[0]);
            out_->putcode(pt_len_[1], pt_code_[1]);
            out_->putbits(4, 15);
        } else {
            out_->putcode(pt_len_[2], pt_code_[2]);
            out_->putbits(CBIT, static_cast<std::uint16_t>(run - 20));
        }
    }
}

void BlockCoder::encode_p(std::uint16_t p) {
    const int b = position_symbol(p);
    out_->putcode(pt_len_[b], pt_code_[b]);
    // The symbol already implies the leading 1 bit, and putbits drops it: p = 300 has symbol 9,
    // then eight bits holding 44, which the reader adds to 256.
    if (b > 1) out_->putbits(static_cast<std::uint8_t>(b - 1), p);
}

void BlockCoder::send_block() {
    int root = make_tree(NC, c_freq_.data(), c_len_.data(), c_code_.data(), nodes_);
    // The root's weight is the number of codes collected; a lone symbol's own count is the same
    // number. It fits 16 bits because each code takes at least one byte of a buffer of at most
    // 32768.
    const std::uint16_t size = c_freq_[root];
    out_->putbits(16, size);
    if (root >= NC) {
        count_t_freq();
        root = make_tree(NT, t_freq_.data(), pt_len_.data(), pt_code_.data(), nodes_);
        if (root >= NT) {
            write_pt_len(NT, TBIT, 3);
        } else {
            // A count of 0 announces a lone symbol, whose number follows; the reader fills its
            // whole table with it.
            out_->putbits(TBIT, 0);
            out_->putbits(TBIT, static_cast<std::uint16_t>(root));
        }
        write_c_len();
    } else {
        // One C symbol: its code takes no bits.
        out_->putbits(TBIT, 0);
        out_->putbits(TBIT, 0);
        out_->putbits(CBIT, 0);
        out_->putbits(CBIT, static_cast<std::uint16_t>(root));
    }
    // Overwrites `pt_len_` and `pt_code_`, which held the T code until here, so the C lengths must
    // be written before this call.
    root = make_tree(positions_.np, p_freq_.data(), pt_len_.data(), pt_code_.data(), nodes_);
    if (root >= positions_.np) {
        write_pt_len(positions_.np, positions_.pbit, -1);
    } else {
        out_->putbits(static_cast<std::uint8_t>(positions_.pbit), 0);
        out_->putbits(static_cast<std::uint8_t>(positions_.pbit), static_cast<std::uint16_t>(root));
    }

    std::uint32_t at = 0;
    unsigned flags = 0;
    // Replays the groups stored by `output`, shifting the flag byte so that the current code's
    // flag is at bit 7. The last group may be short, so `size` ends the loop.
    for (unsigned i = 0; i < size; ++i) {
        if (i % 8 == 0)
            flags = buf_[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            const int k = buf_[at];
            const auto position = static_cast<std::uint16_t>((buf_[at + 1] << 8) | buf_[at + 2]);
            at += 3;
            encode_c(k + 256);
            encode_p(position);
        } else {
            encode_c(buf_[at++]);
        }
        if (out_->full()) return;
    }
    clear_frequencies();
}

// Sets `positions_` before clear_frequencies, which reads it. The mask of 0 makes the first
// `output` open a group. The overlong count is kept across starts until clear_overlong_codes.
void BlockCoder::start(BitWriter& out, int dicbit) {
    out_ = &out;
    positions_ = position_alphabet(dicbit);
    clear_frequencies();
    output_pos_ = 0;
    output_mask_ = 0;
    buf_[0] = 0;
}

void BlockCoder::output(std::uint16_t c, std::uint16_t p) {
    output_mask_ >>= 1;
    if (output_mask_ == 0) {
        output_mask_ = 0x80;
        // A group may take 1 + 8 * 3 = 25 bytes: in a buffer of 32768 it starts at 32743 at the
        // latest and just fits. The test comes only between groups, so a block sent here holds
        // whole groups.
        if (output_pos_ >= buf_.size() - group_room) {
            send_block();
            if (out_->full()) return;
            output_pos_ = 0;
        }
        cpos_ = output_pos_;
        buf_[output_pos_++] = 0;
    }
    buf_[output_pos_++] = static_cast<unsigned char>(c);
    c_freq_[c]++;
    if (c >= UCHAR_MAX_PLUS_1) {
        buf_[cpos_] |= static_cast<unsigned char>(output_mask_);
        buf_[output_pos_++] = static_cast<unsigned char>(p >> 8);
        buf_[output_pos_++] = static_cast<unsigned char>(p);
        p_freq_[position_symbol(p)]++;
    }
}

void BlockCoder::end() {
    if (out_->full()) return;
    send_block();
    // Pushes out a begun byte: with 3 bits free, three zeros complete it and the other four are
    // left in a byte that flush does not hand out. On a byte boundary no byte is added.
    out_->putbits(7, 0);
}

void AdaptiveCoder::start(BitWriter& out, int n_max, int maxmatch) {
    out_ = &out;
    trees_.start_c(n_max, maxmatch);
}

// Writes the `length` low bits of `bits`, the highest first.
void AdaptiveCoder::put_path(std::uint64_t bits, int length) {
    while (length > 16) {
        length -= 16;
        out_->putbits(16, static_cast<std::uint16_t>(bits >> length));
    }
    if (length > 0)
        out_->putbits(static_cast<std::uint8_t>(length), static_cast<std::uint16_t>(bits));
}

void AdaptiveCoder::encode_c(unsigned c) {
    // Symbols from `n1` on share one leaf; the eight bits of `d` after the path tell them apart.
    const int d = static_cast<int>(c) - trees_.n1;
    const int symbol = d >= 0 ? trees_.n1 : static_cast<int>(c);

    // Gather the path leaf first; a path deeper than 64 levels spills whole
    // words, which go out after the part nearest the root.
    std::array<std::uint64_t, (AdaptiveTrees::ROOT_P + 63) / 64> spilled{};
    int spilled_words = 0;
    std::uint64_t bits = 0;
    int length = 0;
    for (int p = trees_.s_node[symbol]; p != AdaptiveTrees::ROOT_C; p = trees_.parent[p]) {
        // A node's branch bit is the parity of its index. The walk climbs from the leaf, so the
        // bit nearest the root ends up highest and put_path writes it first.
        bits |= static_cast<std::uint64_t>(p & 1) << length;
        if (++length == 64) {
            spilled[spilled_words++] = bits;
            bits = 0;
            length = 0;
        }
    }
    // For a path of 70 levels these are the 6 bits nearest the root; the spilled 64 follow.
    put_path(bits, length);
    while (spilled_words > 0) put_path(spilled[--spilled_words], 64);

    if (d >= 0) out_->putbits(8, static_cast<std::uint16_t>(d));
    // The update waits until the path is written, because the reader needs the tree as it was to
    // find the symbol.
    trees_.update_c(symbol);
}

void AdaptiveCoder::encode_p(std::uint16_t p) {
    // p is below 4096 for "-qz1-", so the symbol is one of the built-in
    // code's 64.
    const FixedCode& code = fixed_position_code(0);
    // For p = 1000 the code tells s = 15 and six plain bits tell 40: 15 * 64 + 40 = 1000.
    const unsigned s = p >> 6;
    out_->putcode(code.len[s], code.code[s]);
    out_->putbits(6, p);
}

void AdaptiveCoder::output(std::uint16_t c, std::uint16_t p) {
    encode_c(c);
    if (c > 255) encode_p(p);
}

} // namespace kiv

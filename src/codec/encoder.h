// The encoder: the LZSS window with its hash chains, the entropy coders
// behind it (static Huffman blocks of "-qz5-" to "-qz7-", the adaptive
// Huffman code of "-qz1-") and the bit writer. One `Encoder` holds all of
// an encoding's state; two encoders share nothing, so they may run at the
// same time on different threads. An encoder is made for one method and
// reused for every file of a run; a copy is an independent encoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "codec/byte_stream.h"
#include "codec/codec.h"
#include "codec/dynamic_huffman.h"
#include "codec/huffman.h"
#include "codec/lz_stretch.h"
#include "format/methods.h"

namespace kiv {

// Node links of a Huffman tree under construction (inner nodes from the
// alphabet's size on).
struct TreeNodes {
    std::array<std::uint16_t, 2 * NC - 1> left{};
    std::array<std::uint16_t, 2 * NC - 1> right{};
    // Codes built with these nodes whose length limit had to be enforced
    // (the caller reports them).
    unsigned overlong = 0;
};

// Builds a length-limited (16 bits) canonical code for `nparm` symbols.
// `freqparm` needs room for 2 * nparm - 1 entries (node weights go above the
// symbols). Returns the root node (>= nparm) when two or more symbols occur,
// otherwise the single symbol (0 when none occurs) with length and code 0.
// Counts into `nodes.overlong` a code whose length limit had to be enforced.
int make_tree(int nparm, std::uint16_t* freqparm, std::uint8_t* lenparm, std::uint16_t* codeparm,
              TreeNodes& nodes);
// The same with nodes of its own.
int make_tree(int nparm, std::uint16_t* freqparm, std::uint8_t* lenparm, std::uint16_t* codeparm);

// Codes of 0 to 16 bits, most significant bit first, gathered into blocks
// for the sink. Stores at most `limit` bytes: once the packed form reaches
// the size of the data it encodes, further bytes are dropped and `full` is
// raised.
class BitWriter {
  public:
    void start(ByteSink& sink, std::uint32_t limit);
    void putcode(std::uint8_t n, std::uint16_t x) { put(n, x); }
    void putbits(std::uint8_t n, std::uint16_t x) {
        put(n, (static_cast<unsigned>(x) << (16 - n)) & 0xFFFF);
    }
    // Hands the completed bytes to the sink.
    void flush();
    void raise_limit(std::uint32_t n) { limit_ += n; }
    std::uint32_t size() const { return size_; }
    bool full() const { return full_; }
    // Free bits of the byte being assembled (8 when it is empty).
    std::uint8_t free_bits() const { return bitcount_; }

  private:
    void emit_byte() {
        if (size_ < limit_) {
            block_[fill_++] = subbitbuf_;
            ++size_;
            if (fill_ == block_.size()) flush();
        } else {
            full_ = true;
        }
    }
    void put(unsigned n, unsigned x) {
        while (n >= bitcount_) {
            n -= bitcount_;
            subbitbuf_ = static_cast<std::uint8_t>(subbitbuf_ + (x >> (16 - bitcount_)));
            x = (x << bitcount_) & 0xFFFF;
            emit_byte();
            subbitbuf_ = 0;
            bitcount_ = 8;
        }
        subbitbuf_ = static_cast<std::uint8_t>(subbitbuf_ + (x >> (16 - bitcount_)));
        bitcount_ = static_cast<std::uint8_t>(bitcount_ - n);
    }

    ByteSink* sink_ = nullptr;
    std::uint32_t limit_ = 0;
    std::uint32_t size_ = 0;
    bool full_ = false;
    std::uint8_t subbitbuf_ = 0;
    std::uint8_t bitcount_ = 8;
    std::size_t fill_ = 0;
    std::array<unsigned char, 4096> block_{};
};

// Static Huffman blocks of "-qz5-" to "-qz7-": codes are collected per
// block, then the block is written with codes fitted to its own
// frequencies.
class BlockCoder {
  public:
    // Allocates the block buffer (32768 bytes, or smaller steps of nine
    // tenths down to 4096); throws std::bad_alloc when none could be had.
    BlockCoder();
    void start(BitWriter& out, int dicbit);
    void output(std::uint16_t c, std::uint16_t p);
    void end();
    // Writes the codes given since `start` as one block, without the end of
    // the stream: a block coded on its own, to be joined to others.
    void send() {
        if (!out_->full()) send_block();
    }
    // Codes built so far whose length limit had to be enforced.
    unsigned overlong_codes() const { return nodes_.overlong; }
    void clear_overlong_codes() { nodes_.overlong = 0; }
    // Bytes of the block buffer: a block is sent when a group starts with
    // no more than `group_room` bytes left (a group takes at most 25).
    std::size_t buffer_size() const { return buf_.size(); }
    static constexpr std::size_t group_room = 24;

  private:
    void send_block();
    void count_t_freq();
    void write_pt_len(int nn, int nbit, int special);
    void write_c_len();
    void encode_c(int c) { out_->putcode(c_len_[c], c_code_[c]); }
    void encode_p(std::uint16_t p);
    int c_len_count() const;
    void clear_frequencies();

    BitWriter* out_ = nullptr;
    // Groups of a flag byte (bit set = match, most significant bit first)
    // and up to eight codes, a literal as one byte, a match as its C
    // symbol less 256 and the position's high and low byte.
    std::vector<unsigned char> buf_;
    std::uint16_t output_pos_ = 0;  // next free byte of buf_
    std::uint16_t output_mask_ = 0; // flag bit of the next code; 0 before the first
    std::uint16_t cpos_ = 0;        // flag byte of the current group
    PositionAlphabet positions_{};
    std::array<std::uint8_t, NC> c_len_{};
    std::array<std::uint16_t, NC> c_code_{};
    std::array<std::uint8_t, NPT> pt_len_{};
    std::array<std::uint16_t, NPT> pt_code_{};
    std::array<std::uint16_t, 2 * NC - 1> c_freq_{};
    std::array<std::uint16_t, 2 * NPT - 1> p_freq_{};
    std::array<std::uint16_t, 2 * NT - 1> t_freq_{};
    TreeNodes nodes_;
};

// The adaptive Huffman code of "-qz1-": literals and lengths through the
// adaptive tree, positions through the built-in code.
class AdaptiveCoder {
  public:
    // `n_max` and `maxmatch` choose the alphabet: 314 and 60 for "-qz1-",
    // 286 and 256 for the "-qz2-" alphabet.
    void start(BitWriter& out, int n_max = 314, int maxmatch = 60);
    void output(std::uint16_t c, std::uint16_t p);
    void encode_c(unsigned c);
    // Through the built-in position code.
    void encode_p(std::uint16_t p);
    void end() { out_->putcode(7, 0); }
    const AdaptiveTrees& trees() const { return trees_; }

  private:
    void put_path(std::uint64_t bits, int length);

    BitWriter* out_ = nullptr;
    AdaptiveTrees trees_;
};

struct EncodeResult {
    std::uint32_t plain_size = 0; // bytes read from the source
    std::uint32_t coded_size = 0; // bytes handed to the sink
    bool unpackable = false;      // the packed form reached the cap and was cut
    // Codes whose length limit of 16 bits had to be enforced; the command
    // reports each with the length-limit note.
    unsigned overlong_codes = 0;
};

// Methods an `Encoder` can be made for: those kiv writes that have a
// dictionary ("-qz1-" and "-qz5-" to "-qz7-").
constexpr bool is_encoder_method(int method) {
    return method >= 0 && static_cast<std::size_t>(method) < methods.size() &&
           methods[static_cast<std::size_t>(method)].written &&
           methods[static_cast<std::size_t>(method)].dictionary_bits != 0;
}

class Encoder {
  public:
    // `method` is 1, 5, 6 or 7. Throws std::bad_alloc when the buffers
    // cannot be had.
    explicit Encoder(int method);

    int method() const { return method_; }
    int dicbit() const { return dicbit_; }
    std::size_t block_buffer_size() const { return blocks_.buffer_size(); }

    // Compresses all of `in` into `out`. The packed form is cut at `limit`
    // bytes (plus what the source adds), and then `unpackable` is set.
    EncodeResult encode(ByteSource& in, ByteSink& out, std::uint32_t limit);

    // The LZSS loop alone: each literal (code below 256, position 0) or
    // match (code c of 256 or more for a length of c - 253, position the
    // distance less 1) goes to `emit` instead of an entropy coder.
    std::uint32_t scan(ByteSource& in,
                       const std::function<void(std::uint16_t, std::uint16_t)>& emit);

    // The LZSS loop over a stretch of a larger input, so that several
    // encoders can parse one input at once (see parallel_encode.cpp). `in`
    // delivers the input from offset start.window_slide - dicsiz on (from 0
    // when that slide is 0); the loop starts as `start` says and hands its
    // codes and states to `stretch`, which also decides where it stops.
    void parse_stretch(ByteSource& in, const StretchStart& start, Stretch& stretch);

  private:
    // Holds a match of this many bytes at least.
    static constexpr std::int32_t MIN_MATCH = THRESHOLD;
    static constexpr std::uint32_t HSHSIZ = 32768; // hash values
    static constexpr std::uint32_t HASH_MASK = HSHSIZ - 1;
    static constexpr std::uint32_t MAX_DICSIZ = 65536;
    static constexpr std::uint32_t MAX_MATCH = 256;
    static constexpr std::uint32_t TEXT_SIZE = 2 * MAX_DICSIZ + MAX_MATCH;
    static constexpr std::uint16_t CHAIN_END = 65535;

    // Links of a position p of a chain, at prev_[p & (dicsiz - 1)]: the
    // distances back to the next older member and to the member after that.
    // CHAIN_END ends a chain: that distance is never within the window, so a
    // chain also ends where its next member has left the dictionary.
    // Distances are invariant when the window slides.
    struct ChainLinks {
        std::uint16_t next;
        std::uint16_t after_next;
    };

    void begin(ByteSource& in);
    void start_window();
    template <class Emit> void lzss(Emit& emit);
    std::uint32_t fill(unsigned char* into, std::uint32_t n);
    void insert();
    void get_next();
    void update();
    void match_insert();
    void walk_chain(std::uint32_t bucket, std::uint32_t shift, std::uint32_t limit);
    void restart_window(const StretchStart& start);
    // The hash of the three bytes at window index p.
    std::uint32_t hash_at(std::uint32_t p) const {
        return ((static_cast<std::uint32_t>(window_[p]) << 10) ^
                (static_cast<std::uint32_t>(window_[p + 1]) << 5) ^ window_[p + 2]) &
               HASH_MASK;
    }
    void clamp_matchlen() {
        if (static_cast<std::uint32_t>(matchlen_) > remainder_)
            matchlen_ = static_cast<std::int32_t>(remainder_);
    }

    int method_;
    std::uint16_t dicbit_;
    std::uint32_t dicsiz_;
    std::uint16_t maxmatch_;
    std::uint32_t txtsiz_;

    // The window holds txtsiz = 2 * dicsiz + maxmatch bytes (and 8 bytes of
    // slack for the word-wise comparison): up to dicsiz bytes of history
    // behind pos_ and at least maxmatch bytes of look-ahead.
    std::vector<unsigned char> window_;
    std::vector<std::uint32_t> hash_; // head of each chain, 0 = empty
    std::vector<ChainLinks> prev_;
    std::vector<std::uint8_t> too_flag_; // 1: the chain was walked past 255 candidates
    // When set, each bucket newly flagged crowded is added, and a slide
    // empties it.
    std::vector<std::uint16_t>* crowded_log_ = nullptr;
    std::uint32_t pos_ = 0;
    std::uint32_t remainder_ = 0;
    std::uint32_t encoded_origsize_ = 0;
    std::uint32_t hval_ = 0;
    std::int32_t matchlen_ = 0;
    std::uint32_t matchpos_ = 0;

    ByteSource* source_ = nullptr;
    std::uint32_t source_added_ = 0; // source bytes already counted into the cap
    BitWriter out_;
    BlockCoder blocks_;
    AdaptiveCoder adaptive_;
};

} // namespace kiv

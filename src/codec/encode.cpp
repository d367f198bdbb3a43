// The encoding driver and the LZSS loop with its one-step lazy evaluation.
#include "codec/encode.h"

#include <cstdlib>
#include <cstring>

#include "codec/crcio.h"
#include "codec/dynamic_huffman.h"
#include "codec/huf_encode.h"
#include "codec/slide.h"
#include "common/crc.h"
#include "common/options.h"

namespace kiv {

namespace {

void emit_dyn(std::uint16_t code, std::uint16_t position) {
    output_dyn(code, position);
}

// The method settled by the first `encode_lzhuf` call of the process; -1
// before it.
int encoder_method = -1;

constexpr std::int32_t MIN_MATCH = THRESHOLD;

void clamp_matchlen() {
    if (static_cast<std::uint32_t>(matchlen) > remainder)
        matchlen = static_cast<std::int32_t>(remainder);
}

} // namespace

const EncoderOps encode_define[2] = {
    {emit_dyn, encode_start_fix, encode_end_dyn},
    {output_st1, encode_start_st1, encode_end_st1},
};

EncoderOps encode_set{};

int encode_alloc(int method) {
    if (method == 1) {
        encode_set = encode_define[0];
        maxmatch = 60;
        dicbit = 12;
    } else {
        encode_set = encode_define[1];
        maxmatch = 256;
        dicbit = method == 7 ? 16 : method == 6 ? 15 : 13;
    }
    dicsiz = 1u << dicbit;
    txtsiz = maxmatch + 2 * dicsiz;
    if (hash != nullptr) return method;
    if (alloc_buf() == nullptr) std::exit(207);
    if (!alloc_slide()) std::exit(207);
    text = window;
    return method;
}

namespace {

// Calls the operations row in use; for encode sets other than the table's.
void emit_through_encode_set(std::uint16_t code, std::uint16_t position) {
    encode_set.emit(code, position);
}

// The LZSS loop with one-step lazy evaluation. A literal is always the byte
// just behind `pos`: the decision about a position is taken after the search
// at the next one, and a match found at P is emitted unless the one at
// P + 1 is strictly longer. Instantiated per coder so that the call per
// code is direct.
template <void (*emit)(std::uint16_t, std::uint16_t)> void encode_loop() {
    while (remainder != 0 && unpackable == 0) {
        const std::int32_t held_len = matchlen;
        const std::uint32_t held_code = pos - matchpos - 1;
        matchlen = held_len - 1;

        get_next();
        match_insert();
        clamp_matchlen();

        if (matchlen > held_len || held_len < MIN_MATCH) {
            emit(window[pos - 1], 0);
        } else {
            emit(static_cast<std::uint16_t>(held_len + 253),
                 static_cast<std::uint16_t>(held_code & (dicsiz - 1)));
            for (std::int32_t i = held_len - 2; i > 0; --i) {
                get_next();
                insert();
            }
            get_next();
            matchlen = 2;
            match_insert();
            clamp_matchlen();
        }
    }
}

} // namespace

void encode(CodecRequest* request) {
    infile = request->input;
    outfile = request->output;
    origsize = request->plain_size;
    crc = 0;
    compsize = 0;
    unpackable = 0;
    // The decoder may have pointed `text` at a dictionary of its own.
    text = window;

    init_slide();
    encode_set.begin();

    std::memset(window, ' ', TEXT_SIZE);
    const int got = fread_crc(window + dicsiz, static_cast<int>(txtsiz - dicsiz), infile);
    remainder = encoded_origsize = got > 0 ? static_cast<std::uint32_t>(got) : 0;

    matchlen = remainder < 2 ? static_cast<std::int32_t>(remainder) : 2;
    pos = dicsiz;
    hval = ((static_cast<std::uint32_t>(window[pos]) << 10) ^
            (static_cast<std::uint32_t>(window[pos + 1]) << 5) ^ window[pos + 2]) &
           HASH_MASK;
    insert();

    if (encode_set.emit == output_st1)
        encode_loop<output_st1>();
    else if (encode_set.emit == emit_dyn)
        encode_loop<emit_dyn>();
    else
        encode_loop<emit_through_encode_set>();

    encode_set.end();
    request->coded_size = compsize;
    request->plain_size = encoded_origsize;
}

void forget_encoder_method() {
    encoder_method = -1;
}

std::uint16_t encode_lzhuf(std::FILE* in, std::FILE* out, std::int32_t size,
                           std::int32_t* plain_size_out, std::int32_t* coded_size_out,
                           const char* name, char* method_id_out) {
    if (encoder_method < 0) {
        encoder_method = compress_method;
        if (encoder_method > 0) encoder_method = encode_alloc(encoder_method);
    }
    interface.method_number = encoder_method;

    if (encoder_method > 0) {
        interface.input = in;
        interface.output = out;
        interface.plain_size = static_cast<std::uint32_t>(size);
        start_indicator(name, size, "Freezing", 1 << dicbit);
        encode(&interface);
        *coded_size_out = static_cast<std::int32_t>(interface.coded_size);
        *plain_size_out = static_cast<std::int32_t>(interface.plain_size);
    } else {
        copyfile(in, out, size, COPY_STORE_BINARY);
        *plain_size_out = *coded_size_out = size;
    }

    std::memcpy(method_id_out, "-qz -", 5);
    method_id_out[3] = static_cast<char>('0' + (interface.method_number & 0xFF));

    // Sizes up to 4 GiB; a file that became empty after its size was taken
    // gained nothing. The indicator shows anything above 100 as 100.
    const std::uint64_t plain = static_cast<std::uint32_t>(*plain_size_out);
    const std::uint64_t coded = static_cast<std::uint32_t>(*coded_size_out);
    const std::uint64_t percent = plain == 0 ? 100 : coded * 100 / plain;
    const int ratio = percent > 100 ? 101 : static_cast<int>(percent);
    finish_indicator2(name, "Frozen", ratio);
    return crc;
}

} // namespace kiv

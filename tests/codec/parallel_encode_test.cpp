// The encoder on several threads writes the single encoder's bytes: the
// same packed form, sizes, CRC, cap behaviour and progress counts, for
// inputs built to break a splitting encoder and for random ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/byte_stream.h"
#include "codec/encoder.h"
#include "codec/parallel_encode.h"
#include "codec/segment_parse.h"
#include "hurting_inputs.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Adds a CR before every LF it delivers, counted as added bytes, like the
// text conversion of the file source: the cap grows while reading.
class LineEndSource final : public kiv::ByteSource {
  public:
    explicit LineEndSource(const std::string& bytes) : bytes_(bytes) {}
    std::size_t read(std::span<unsigned char> into) override {
        std::size_t n = 0;
        while (n < into.size()) {
            if (held_) {
                into[n++] = '\n';
                held_ = false;
                continue;
            }
            if (at_ == bytes_.size()) break;
            const char c = bytes_[at_++];
            if (c == '\n') {
                into[n++] = '\r';
                held_ = true;
                ++added_;
            } else {
                into[n++] = static_cast<unsigned char>(c);
            }
        }
        return n;
    }
    std::uint32_t added_bytes() const override { return added_; }

  private:
    const std::string& bytes_;
    std::size_t at_ = 0;
    bool held_ = false;
    std::uint32_t added_ = 0;
};

struct Outcome {
    Bytes packed;
    kiv::EncodeResult result;
    std::uint16_t crc = 0;
    std::uint64_t last_progress = 0;
};

// The reference: one encoder, reading through a CRC.
Outcome encode_single(int method, const std::string& input, std::uint32_t limit, bool text) {
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    kiv::SpanSource plain(std::span(data, input.size()));
    LineEndSource lines(input);
    kiv::ByteSource& inner = text ? static_cast<kiv::ByteSource&>(lines) : plain;
    kiv::CrcSource source(inner);
    kiv::VectorSink sink;
    kiv::Encoder encoder(method);
    Outcome o;
    o.result = encoder.encode(source, sink, limit);
    o.packed = sink.bytes();
    o.crc = source.crc();
    return o;
}

Outcome encode_threads(int method, const std::string& input, std::uint32_t limit, bool text,
                       unsigned threads, std::size_t segment) {
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    kiv::SpanSource plain(std::span(data, input.size()));
    LineEndSource lines(input);
    kiv::ByteSource& source = text ? static_cast<kiv::ByteSource&>(lines) : plain;
    kiv::VectorSink sink;
    Outcome o;
    kiv::ParallelEncoding how;
    how.threads = threads;
    how.segment_size = segment;
    std::uint64_t previous = 0;
    bool ordered = true;
    how.progress = [&](std::uint64_t read) {
        ordered = ordered && read >= previous;
        previous = read;
    };
    const kiv::ParallelEncodeResult r = kiv::encode_parallel(method, source, sink, limit, how);
    EXPECT_TRUE(ordered);
    o.result = r.encoded;
    o.packed = sink.bytes();
    o.crc = r.crc;
    o.last_progress = previous;
    return o;
}

void expect_same(const Outcome& single, const Outcome& many, const std::string& what) {
    EXPECT_EQ(single.result.plain_size, many.result.plain_size) << what;
    EXPECT_EQ(single.result.coded_size, many.result.coded_size) << what;
    EXPECT_EQ(single.result.unpackable, many.result.unpackable) << what;
    EXPECT_EQ(single.crc, many.crc) << what;
    EXPECT_TRUE(single.packed == many.packed) << what << ": packed forms differ";
    // The progress ends at the bytes the single encoder read.
    EXPECT_EQ(many.last_progress, single.result.plain_size) << what;
}

// Small segments (four dictionaries of "-qz5-") put many segment starts
// into small inputs.
constexpr std::size_t small_segment = 4 * 8192;

void check(int method, const std::string& input, const std::string& what,
           std::size_t segment = small_segment, bool text = false, std::uint32_t limit = 0,
           std::vector<unsigned> thread_counts = {1, 2, 3, 16}) {
    if (limit == 0) limit = static_cast<std::uint32_t>(2 * input.size() + 64);
    const Outcome single = encode_single(method, input, limit, text);
    for (unsigned threads : thread_counts) {
        const Outcome many = encode_threads(method, input, limit, text, threads, segment);
        expect_same(single, many, what + ", " + std::to_string(threads) + " threads");
    }
}

TEST(SegmentSync, TakesOverOnlyAtAFullyEqualState) {
    // The exact parse's tail: states at offsets 100 and 103, two buckets
    // flagged crowded by then.
    kiv::Stretch exact;
    exact.tail = {{100, 5, 7, 2, 10}, {103, 3, 1, 2, 11}};
    exact.tail_crowded = {40, 9};
    struct Case {
        const char* what;
        std::vector<kiv::ParseState> head;
        std::vector<std::uint16_t> crowded;
        bool agrees;
        std::size_t tail_index;
    };
    const std::vector<Case> cases = {
        {"equal at 100", {{100, 5, 7, 2, 0}}, {40, 9}, true, 0},
        {"same buckets in another order", {{100, 5, 7, 2, 0}}, {9, 40}, true, 0},
        {"other distance at 100, equal at 103",
         {{100, 5, 8, 2, 0}, {103, 3, 1, 2, 4}},
         {9, 40},
         true,
         1},
        {"other match length", {{100, 6, 7, 2, 0}}, {40, 9}, false, 0},
        {"another crowded bucket", {{100, 5, 7, 2, 0}, {103, 3, 1, 2, 4}}, {40, 8}, false, 0},
        {"fewer crowded buckets", {{100, 5, 7, 1, 0}}, {40}, false, 0},
        {"a search at an offset the exact parse skips", {{101, 5, 7, 2, 0}}, {40, 9}, false, 0},
    };
    for (const Case& c : cases) {
        kiv::Stretch guess;
        guess.head = c.head;
        guess.head_crowded = c.crowded;
        const std::optional<kiv::SyncPoint> sync = kiv::find_sync(exact, guess);
        EXPECT_EQ(sync.has_value(), c.agrees) << c.what;
        if (sync && c.agrees) {
            EXPECT_EQ(sync->tail_index, c.tail_index) << c.what;
        }
    }
}

TEST(ParallelEncode, HurtingInputsCodeAsOneEncoderDoes) {
    for (const kiv_test::HurtingInput& input : kiv_test::hurting_inputs(8192, small_segment))
        check(5, input.bytes, input.name);
}

TEST(ParallelEncode, LargerDictionariesCodeAsOneEncoderDoes) {
    // "-qz6-" and "-qz7-": segments of four of their dictionaries.
    for (int method : {6, 7}) {
        const std::size_t dicsiz = method == 6 ? 32768 : 65536;
        for (const kiv_test::HurtingInput& input : kiv_test::hurting_inputs(dicsiz, 4 * dicsiz)) {
            if (input.name != "text" && input.name != "long_matches" && input.name != "crowded" &&
                input.name != "mixed" && input.name != "stale_tail")
                continue;
            check(method, input.bytes, input.name + " method " + std::to_string(method),
                  4 * dicsiz);
        }
    }
}

TEST(ParallelEncode, SizesAroundEveryBoundary) {
    const std::string text = kiv_test::text_like(3 * small_segment, 40);
    const std::string run(3 * small_segment, 'q');
    for (std::size_t size : kiv_test::boundary_sizes(8192, small_segment, 256)) {
        check(5, text.substr(0, size), "text of " + std::to_string(size));
        check(5, run.substr(0, size), "run of " + std::to_string(size));
    }
}

TEST(ParallelEncode, CapStopsWhereOneEncoderStops) {
    // Incompressible data and data that compress only at first: the cap is
    // reached in different blocks, and the stop's read count decides the
    // reported size.
    const std::string noise = kiv_test::noise(5 * small_segment, 50);
    const std::string late = kiv_test::text_like(small_segment, 51) + noise;
    for (const std::string* input : {&noise, &late}) {
        const auto size = static_cast<std::uint32_t>(input->size());
        for (std::uint32_t limit : {size, size / 2, size / 5, size - 1000, size + 300})
            check(5, *input, "capped at " + std::to_string(limit), small_segment, false, limit);
    }
}

TEST(ParallelEncode, CapStopsWhereTheNextBlockStartsWithAMatchAcrossASlide) {
    // A run is one literal and then matches of 256 bytes; a "-qz5-" block
    // holds 10480 codes, so the third block's first match starts 255 bytes
    // before a slide. The single encoder sends the second block from that
    // match's iteration, which reads on past the slide before the loop
    // stops: caps that cut the second block report that read count.
    // The first block holds the trees and nearly all the bytes: the caps
    // just below the whole size stop in the later blocks.
    const std::string run(3 * 10480 * 256 + 5000, 'a');
    const Outcome whole = encode_single(5, run, 0xFFFFFFFF, false);
    const auto packed = static_cast<std::uint32_t>(whole.packed.size());
    for (std::uint32_t limit = packed - 40; limit <= packed; limit += 2)
        check(5, run, "run capped at " + std::to_string(limit), 64 * 8192, false, limit, {3});
}

TEST(ParallelEncode, TextConversionRaisesTheCapAsItReads) {
    // Short lines: the added CRs let a form larger than the file's size
    // through, as the single encoder's growing cap does.
    std::string lines;
    std::mt19937 rng(60);
    while (lines.size() < 4 * small_segment) {
        for (int i = 0; i < 3; ++i) lines += static_cast<char>(rng());
        lines += '\n';
    }
    const auto size = static_cast<std::uint32_t>(lines.size());
    for (std::uint32_t limit : {size, size - size / 20, size / 2})
        check(5, lines, "text, capped at " + std::to_string(limit), small_segment, true, limit);
    check(5, kiv_test::text_like(5 * small_segment, 61), "words", small_segment, true);
}

TEST(ParallelEncode, RandomInputs) {
    // Random mixtures of the hurting kinds, random sizes and segment counts.
    std::mt19937 rng(70);
    for (int round = 0; round < 12; ++round) {
        std::string input;
        const std::size_t size = 1 + rng() % (6 * small_segment);
        while (input.size() < size) {
            const std::size_t piece = 1 + rng() % 20000;
            switch (rng() % 5) {
            case 0:
                input += kiv_test::text_like(piece, rng());
                break;
            case 1:
                input += kiv_test::noise(piece, rng());
                break;
            case 2:
                input += std::string(piece, static_cast<char>(rng()));
                break;
            case 3:
                input += kiv_test::periodic(piece, round % 2 ? "ab" : "abc");
                break;
            default:
                input += kiv_test::long_matches(piece, 1 + rng() % 3000, rng());
                break;
            }
        }
        input.resize(size);
        const int method = 5 + static_cast<int>(rng() % 3);
        const std::size_t dicsiz = std::size_t{1} << (method == 5 ? 13 : method == 6 ? 15 : 16);
        check(method, input, "random round " + std::to_string(round), 4 * dicsiz);
    }
}

// Without a segment size asked for, an input of a few default segments is
// cut finer, so that each worker gets a part: in whole dictionaries, never
// below four of them nor above the default.
TEST(ParallelEncode, SegmentSizeGivesEveryWorkerAPart) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    constexpr std::size_t kib = 1024;
    struct Case {
        int method;
        std::uint64_t size;
        unsigned workers;
        std::size_t segment;
    };
    const std::vector<Case> cases = {
        {7, 100 * mib, 15, 512 * kib}, // many default segments: the default
        {7, 3 * mib, 1, 512 * kib},    // one worker: the default
        {7, 3 * mib, 4, 512 * kib},    // a quarter is more than the default
        {7, 3 * mib, 7, 384 * kib},    // a seventh, down to whole dictionaries
        {7, 3 * mib, 16, 256 * kib},   // never below four dictionaries
        {6, 1 * mib, 16, 128 * kib},   {5, 3 * mib, 16, 192 * kib},
        {5, 1 * mib, 15, 64 * kib},    {5, 100, 16, 32 * kib},
    };
    for (const Case& c : cases) {
        const std::size_t segment = kiv::segment_size_for(c.method, c.size, c.workers);
        EXPECT_EQ(segment, c.segment)
            << "method " << c.method << ", " << c.size << " bytes, " << c.workers << " workers";
    }
    for (int method : {5, 6, 7}) {
        const std::size_t dicsiz = std::size_t{1} << (method == 5 ? 13 : method == 6 ? 15 : 16);
        for (unsigned workers : {1u, 2u, 3u, 7u, 15u, 16u}) {
            for (std::uint64_t size : {mib, mib + 1, 5 * mib / 2, 7 * mib, 64 * mib}) {
                const std::size_t segment = kiv::segment_size_for(method, size, workers);
                EXPECT_EQ(segment % dicsiz, 0u) << method << " " << workers << " " << size;
                EXPECT_GE(segment, 4 * dicsiz) << method << " " << workers << " " << size;
                EXPECT_LE(segment, kiv::default_segment_size(method));
            }
        }
    }
}

TEST(ParallelEncode, ChosenSegmentSizesCodeAsOneEncoderDoes) {
    // Inputs from the threshold on with the segment size left to the
    // encoder: cut finer the more threads there are.
    for (int method : {5, 6, 7}) {
        std::string input = kiv_test::text_like(kiv::parallel_encode_threshold + 300000,
                                                static_cast<std::uint32_t>(80 + method));
        input += kiv_test::noise(40000, 90);
        input += kiv_test::long_matches(200000, 1500, 91);
        check(method, input, "chosen segments, method " + std::to_string(method), 0, false, 0,
              {2, 7, 16});
    }
}

} // namespace

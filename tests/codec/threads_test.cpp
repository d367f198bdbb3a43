// Encoders and decoders share nothing: two of them on two threads give
// exactly the bytes that one gives alone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "codec/decode.h"
#include "codec/encoder.h"
#include "encode_test_support.h"
#include "format/methods.h"

namespace {

struct Job {
    int method;
    std::string input;
};

// Takes the encoder by reference, so the caller decides whether one encoder packs several inputs
// in a row.
std::string packed_by(kiv::Encoder& encoder, const std::string& input) {
    kiv::SpanSource in(kiv_test::bytes_of(input));
    kiv::VectorSink out;
    const kiv::EncodeResult r = encoder.encode(in, out, static_cast<std::uint32_t>(input.size()));
    // The comparisons need a real packed stream, so every input must be compressible.
    EXPECT_FALSE(r.unpackable);
    return std::string(out.bytes().begin(), out.bytes().end());
}

// The packed stream does not carry its plain size, so the caller passes the size of the original
// input.
std::string unpacked_by(kiv::Decoder& decoder, int method, const std::string& packed,
                        std::size_t size) {
    kiv::SpanSource in(kiv_test::bytes_of(packed));
    kiv::VectorSink out;
    decoder.decode(method, kiv::decoding_dictionary_bits(method), in,
                   static_cast<std::uint32_t>(packed.size()), out,
                   static_cast<std::uint32_t>(size));
    return std::string(out.bytes().begin(), out.bytes().end());
}

// Two jobs of different methods, each run three times in a row by its own
// coder (so that an encoder's reuse across files is covered too).
const std::vector<Job>& jobs() {
    // Built once, on the first call, which both tests make before they start a thread. The threads
    // only read it afterwards.
    static const std::vector<Job> list{
        {7, kiv_test::copies(300000, 11, 60000) + kiv_test::words(100000, 12)},
        {1, kiv_test::words(200000, 13)},
        {5, kiv_test::random_bytes(50000, 14, 16) + kiv_test::words(80000, 15)},
    };
    return list;
}

TEST(Threads, TwoEncodersGiveTheBytesOfOneAlone) {
    const std::vector<Job>& list = jobs();
    std::vector<std::string> alone;
    for (const Job& job : list) {
        kiv::Encoder encoder(job.method);
        alone.push_back(packed_by(encoder, job.input));
    }
    // Sized before the threads start: each thread appends to its own element and the outer vector
    // never moves, so no lock is needed.
    std::vector<std::vector<std::string>> together(list.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < list.size(); ++k) {
        // `k` is copied because the loop changes it while threads run. The rest is held by
        // reference and outlives the threads, as they are joined in this function.
        threads.emplace_back([&, k] {
            kiv::Encoder encoder(list[k].method);
            for (int round = 0; round < 3; ++round)
                together[k].push_back(packed_by(encoder, list[k].input));
        });
    }
    // Results may be read only after the joins.
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < list.size(); ++k)
        for (const std::string& packed : together[k])
            EXPECT_TRUE(packed == alone[k]) << "method " << list[k].method;
}

TEST(Threads, TwoDecodersGiveTheBytesOfOneAlone) {
    const std::vector<Job>& list = jobs();
    // Packing is done on the main thread, so only decoders run side by side here.
    std::vector<std::string> packed;
    for (const Job& job : list) {
        kiv::Encoder encoder(job.method);
        packed.push_back(packed_by(encoder, job.input));
    }
    std::vector<std::vector<std::string>> together(list.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < list.size(); ++k) {
        threads.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                // A fresh decoder for each round, where the encoder test keeps one for all three.
                kiv::Decoder decoder;
                together[k].push_back(
                    unpacked_by(decoder, list[k].method, packed[k], list[k].input.size()));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < list.size(); ++k)
        for (const std::string& bytes : together[k])
            EXPECT_TRUE(bytes == list[k].input) << "method " << list[k].method;
}

} // namespace

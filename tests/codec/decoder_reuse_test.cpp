// One decoder serving entry after entry: every entry decodes exactly as it
// does with a new decoder, sound or damaged, whatever the entries before it
// left in the tables, the window or the trees.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "codec/encoder.h"
#include "encode_test_support.h"
#include "format/methods.h"
#include "harness.h"

namespace {

struct Entry {
    int method;
    std::string packed;
    std::size_t size;
    std::string input;
};

Entry packed_entry(int method, const std::string& input) {
    kiv::Encoder encoder(method);
    kiv::SpanSource in(kiv_test::bytes_of(input));
    kiv::VectorSink out;
    const kiv::EncodeResult r = encoder.encode(in, out, static_cast<std::uint32_t>(input.size()));
    EXPECT_FALSE(r.unpackable);
    return {method, std::string(out.bytes().begin(), out.bytes().end()), input.size(), input};
}

std::string decoded_by(kiv::Decoder& decoder, const Entry& entry) {
    kiv::SpanSource in(kiv_test::bytes_of(entry.packed));
    kiv::VectorSink out;
    decoder.decode(entry.method, kiv::decoding_dictionary_bits(entry.method), in,
                   static_cast<std::uint32_t>(entry.packed.size()), out,
                   static_cast<std::uint32_t>(entry.size));
    return std::string(out.bytes().begin(), out.bytes().end());
}

std::string decoded_alone(const Entry& entry) {
    const auto decoder = std::make_unique<kiv::Decoder>();
    return decoded_by(*decoder, entry);
}

// `entry` with `flips` bytes changed at random places of its first
// `reach` bytes (the block heads sit there).
Entry damaged(Entry entry, std::mt19937& gen, int flips, std::size_t reach) {
    reach = std::min(reach, entry.packed.size());
    for (int i = 0; i < flips; ++i) entry.packed[gen() % reach] = static_cast<char>(gen());
    return entry;
}

// Sound entries of every written method and dictionary width, which leave
// full tables, a slid window (entries longer than the output block) and
// grown trees behind.
std::vector<Entry> earlier_entries() {
    return {
        packed_entry(7, kiv_test::words(400000, 21) + kiv_test::copies(100000, 22, 30000)),
        packed_entry(5, kiv_test::random_bytes(20000, 23, 40) + kiv_test::words(30000, 24)),
        packed_entry(6, kiv_test::copies(70000, 25, 9000)),
        packed_entry(1, kiv_test::words(60000, 26)),
    };
}

TEST(DecoderReuse, DamagedEntryNeverDecodesThroughEarlierTables) {
    std::mt19937 gen(41);
    const std::vector<Entry> earlier = earlier_entries();
    const std::vector<Entry> sound = {
        packed_entry(5, kiv_test::words(3000, 31)),
        packed_entry(7, kiv_test::words(20000, 32)),
        packed_entry(6, kiv_test::random_bytes(5000, 33, 12) + kiv_test::words(9000, 34)),
        packed_entry(1, kiv_test::words(4000, 35)),
    };
    const auto decoder = std::make_unique<kiv::Decoder>();
    for (int round = 0; round < 120; ++round) {
        const Entry& before = earlier[static_cast<std::size_t>(round) % earlier.size()];
        ASSERT_TRUE(decoded_by(*decoder, before) == before.input) << round;
        const Entry& base = sound[static_cast<std::size_t>(round / 4) % sound.size()];
        const Entry next = round % 5 == 0 ? base : damaged(base, gen, 1 + round % 4, 40);
        ASSERT_TRUE(decoded_by(*decoder, next) == decoded_alone(next))
            << "round " << round << ", method " << next.method << " after " << before.method;
    }
}

// A sound entry after a damaged one, and entries of a wider dictionary
// after a narrower one and back: the history starts as spaces each time.
TEST(DecoderReuse, SoundEntriesAfterAnyOther) {
    std::mt19937 gen(43);
    const std::vector<Entry> earlier = earlier_entries();
    const Entry narrow = packed_entry(5, std::string(9000, ' ') + kiv_test::words(9000, 44));
    const Entry wide = packed_entry(7, std::string(70000, ' ') + kiv_test::words(5000, 45));
    const auto decoder = std::make_unique<kiv::Decoder>();
    for (const Entry& before : earlier) {
        decoded_by(*decoder, damaged(before, gen, 3, before.packed.size()));
        for (const Entry* entry : {&narrow, &wide, &narrow}) {
            const std::string got = decoded_by(*decoder, *entry);
            EXPECT_TRUE(got == entry->input) << before.method << " " << entry->method;
        }
    }
}

} // namespace

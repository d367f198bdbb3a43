// Every fixture entry of the stored, static Huffman and plain LZSS methods,
// decoded straight from its packed bytes in the archive.
#include <gtest/gtest.h>

#include <string>

#include "codec/decode.h"
#include "commands/decode_driver.h"
#include "common/crc.h"
#include "decode_test_support.h"

namespace {

using namespace kiv_decode_test;

bool decoded_here(int method) {
    return method == 0 || (method >= 4 && method <= 10);
}

// Damaged entries must show as a CRC mismatch, sound ones must match.
void expect_crc(const FixtureEntry& e, std::uint16_t crc) {
    if (!e.crc_present) return;
    if (e.crc_ok) {
        EXPECT_EQ(crc, e.crc);
    } else {
        EXPECT_NE(crc, e.crc);
    }
}

TEST(DecodeFixtures, EveryExactEntryMatchesExpectedBytes) {
    reset_codec_options();
    int decoded = 0;
    for (const FixtureEntry& e : fixture_file_entries()) {
        if (!decoded_here(e.method_number)) continue;
        SCOPED_TRACE(e.archive + ": " + e.name);
        // Bytes after the entry stand for the next header: none may be read.
        TempInput in(e.packed + "NEXT");
        TempOutput out;
        const std::uint16_t crc =
            kiv::decode_lzhuf(in.get(), out.get(), static_cast<std::int32_t>(e.original_size),
                              static_cast<std::int32_t>(e.packed.size()), e.name.c_str(),
                              e.method_number, kiv::DecodeOptions{.quiet = 1});
        if (e.exact) {
            EXPECT_EQ(out.contents(), e.expected);
        }
        expect_crc(e, crc);
        EXPECT_LE(std::ftell(in.get()), static_cast<long>(e.packed.size()));
        ++decoded;
    }
    EXPECT_GT(decoded, 30);
}

// Test mode writes nothing and still returns the CRC of all decoded data.
TEST(DecodeFixtures, TestModeChecksWithoutWriting) {
    reset_codec_options();
    for (const FixtureEntry& e : fixture_file_entries()) {
        if (!decoded_here(e.method_number)) continue;
        SCOPED_TRACE(e.archive + ": " + e.name);
        TempInput in(e.packed);
        TempOutput out;
        expect_crc(e, kiv::decode_lzhuf(
                          in.get(), out.get(), static_cast<std::int32_t>(e.original_size),
                          static_cast<std::int32_t>(e.packed.size()), e.name.c_str(),
                          e.method_number, kiv::DecodeOptions{.quiet = 1, .verify_mode = true}));
        EXPECT_EQ(out.contents(), "");
    }
}

// The text archive's entries after the t (line ends) and e (also EUC-JP)
// conversions on output.
TEST(DecodeFixtures, TextConversionVariants) {
    struct Variant {
        const char* key;
        int euc;
    };
    for (const Variant v : {Variant{"t", 0}, Variant{"e", 1}}) {
        for (const FixtureEntry& e : fixture_file_entries()) {
            const kiv_test::Json& variants = (*e.json)["variants"];
            if (variants.is_null() || !decoded_here(e.method_number)) continue;
            SCOPED_TRACE(std::string(v.key) + " " + e.archive + ": " + e.name);
            reset_codec_options();
            TempInput in(e.packed);
            TempOutput out;
            const std::uint16_t crc = kiv::decode_lzhuf(
                in.get(), out.get(), static_cast<std::int32_t>(e.original_size),
                static_cast<std::int32_t>(e.packed.size()), e.name.c_str(), e.method_number,
                kiv::DecodeOptions{.quiet = 1, .text_mode = true, .euc_mode = v.euc != 0});
            EXPECT_EQ(crc, e.crc); // taken over the archive form
            EXPECT_EQ(out.contents(), kiv_test::read_file(kiv_test::fixture(
                                          variants[v.key]["expected"].as_string())));
        }
    }
    reset_codec_options();
}

} // namespace

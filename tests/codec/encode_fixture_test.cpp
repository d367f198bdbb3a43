// Every compressed entry of the fixture archives (made by an independent
// model of the format) is encoded again from its original bytes: kiv's
// packed data must equal the archive's byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "encode_test_support.h"
#include "harness.h"
#include "json.h"

namespace {

struct Tally {
    int compared = 0;
};

// Compares every exact entry of `method_id` ("-qz5-", ...) with original
// bytes and a compressed form.
Tally compare_method(const std::string& method_id) {
    Tally tally;
    const kiv_test::Json& archives = kiv_test::manifest()["archives"];
    for (std::size_t a = 0; a < archives.size(); ++a) {
        const kiv_test::Json& archive = archives[a];
        const std::string image =
            kiv_test::read_file(kiv_test::fixture(archive["file"].as_string()));
        const kiv_test::Json& entries = archive["entries"];
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const kiv_test::Json& entry = entries[e];
            if (entry["method"].as_string() != method_id || !entry["exact"].as_bool()) continue;
            if (entry["expected"].is_null() || entry["original_size"].as_int() == 0) continue;
            const std::string original =
                kiv_test::read_file(kiv_test::fixture(entry["expected"].as_string()));
            const auto packed_size = static_cast<std::size_t>(entry["packed_size"].as_int());
            const auto header_length =
                static_cast<std::size_t>(entry["length"].as_int()) - packed_size;
            const std::string packed = image.substr(
                static_cast<std::size_t>(entry["offset"].as_int()) + header_length, packed_size);
            const std::string where =
                archive["file"].as_string() + " entry " + std::to_string(entry["index"].as_int());

            // A few entries of the model are larger than their original
            // bytes (kiv would store those); lift the cap so that the
            // coder's whole output can be compared.
            const auto cap = static_cast<std::uint32_t>(original.size() + packed_size);
            const kiv_test::Encoded got = kiv_test::encode_bytes(
                static_cast<int>(entry["method_number"].as_int()), original, cap);
            EXPECT_EQ(got.unpackable, 0) << where;
            EXPECT_EQ(got.crc, entry["crc"].as_int()) << where;
            EXPECT_EQ(got.plain_size, original.size()) << where;
            EXPECT_EQ(got.coded_size, packed_size) << where;
            EXPECT_TRUE(got.packed == packed) << where;
            ++tally.compared;
        }
    }
    return tally;
}

TEST(EncodeFixtures, StaticHuffmanEntriesMatchByteForByte) {
    int compared = 0;
    for (const char* method : {"-qz5-", "-qz6-", "-qz7-"}) {
        const int n = compare_method(method).compared;
        EXPECT_GT(n, 0) << method;
        compared += n;
    }
    EXPECT_GT(compared, 0);
}

TEST(EncodeFixtures, AdaptiveHuffmanEntriesMatchByteForByte) {
    EXPECT_GT(compare_method("-qz1-").compared, 0);
}

} // namespace

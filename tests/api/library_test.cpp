// The library API: compressing, decoding and walking headers, and the
// README's example kept identical to the file that the build runs.
#include <kiv/kiv.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../codec/encode_test_support.h"
#include "common/crc.h"
#include "harness.h"

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Library, CompressedDataDecodeBackForEveryMethod) {
    const std::string input = kiv_test::words(70000, 5) + kiv_test::copies(70000, 6, 20000);
    for (int method : {1, 5, 6, 7}) {
        const kiv::Compressed c = kiv::compress(kiv_test::bytes_of(input), method);
        EXPECT_TRUE(c.smaller) << method;
        EXPECT_EQ(c.crc, kiv::update_crc(0, kiv_test::bytes_of(input).data(), input.size()));
        std::string back;
        const std::uint16_t crc = kiv::decompress(
            c.packed, method, input.size(),
            [&](std::span<const unsigned char> block) { back.append(block.begin(), block.end()); });
        EXPECT_TRUE(back == input) << method;
        EXPECT_EQ(crc, c.crc) << method;
    }
}

TEST(Library, IncompressibleDataAreNotSmaller) {
    const std::string noise = kiv_test::random_bytes(5000, 3);
    const kiv::Compressed c = kiv::compress(kiv_test::bytes_of(noise), 7);
    EXPECT_FALSE(c.smaller);
    EXPECT_LE(c.packed.size(), noise.size());
}

TEST(Library, WalkHeadersListsTheEntries) {
    std::vector<kiv::Entry> entries;
    const int visited =
        kiv::walk_headers(kiv_test::fixture("archives/method05.lzh"), [&](const kiv::Entry& e) {
            entries.push_back(e);
            return true;
        });
    ASSERT_GT(visited, 0);
    EXPECT_EQ(static_cast<std::size_t>(visited), entries.size());
    for (const kiv::Entry& e : entries) EXPECT_EQ(e.method.size(), 5u) << e.name;
}

// Stored data decode to the size asked for, or to their end when they are
// shorter; the CRC is that of the bytes handed over.
TEST(Library, StoredDataDecodeToTheirSizeOrTheirEnd) {
    const std::string data = kiv_test::words(5000, 9);
    const struct {
        std::size_t size;
        std::size_t delivered;
    } cases[] = {{0, 0}, {1, 1}, {4999, 4999}, {5000, 5000}, {5001, 5000}, {1 << 20, 5000}};
    for (const auto& c : cases) {
        std::string back;
        const std::uint16_t crc = kiv::decompress(
            kiv_test::bytes_of(data), 0, c.size,
            [&](std::span<const unsigned char> block) { back.append(block.begin(), block.end()); });
        EXPECT_EQ(back, data.substr(0, c.delivered)) << c.size;
        EXPECT_EQ(crc, kiv::update_crc(0, kiv_test::bytes_of(back).data(), back.size())) << c.size;
    }
}

// The README's Library section shows the examples that the build compiles
// and runs (the codec example here, the reading and writing ones in the
// consumer project): each must stand there verbatim as a block of code.
TEST(Library, ReadmeExamplesAreTheBuiltOnes) {
    const std::string root = std::string(KIV_FIXTURES) + "/../..";
    const std::string readme = file_text(root + "/README.md");
    const std::size_t section = readme.find("## Library");
    ASSERT_NE(section, std::string::npos);
    const std::string library = readme.substr(section, readme.find("\n## ", section + 1) - section);
    for (const char* example : {"tests/api/readme_example.cpp", "tests/consumer/list_archive.cpp",
                                "tests/consumer/make_archive.cpp"}) {
        const std::string code = file_text(root + "/" + example);
        ASSERT_FALSE(code.empty()) << example;
        EXPECT_NE(library.find("```cpp\n" + code + "```"), std::string::npos) << example;
    }
}

} // namespace

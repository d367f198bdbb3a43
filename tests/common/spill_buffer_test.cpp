// The bounded output buffer: memory first, then an unlinked file, read back
// in order.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <dirent.h>

#include "common/error.h"
#include "common/spill_buffer.h"
#include "harness.h"

namespace {

using kiv::SpillBuffer;

std::vector<std::byte> replayed(SpillBuffer& buffer) {
    std::vector<std::byte> bytes;
    buffer.replay([&](std::span<const std::byte> piece) {
        EXPECT_FALSE(piece.empty());
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    });
    return bytes;
}

std::vector<std::byte> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::byte> bytes(size);
    for (std::byte& b : bytes) b = static_cast<std::byte>(random());
    return bytes;
}

// Names in `directory` other than "." and "..".
int entries_in(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    closedir(dir);
    return count;
}

// Writes `bytes` in pieces of varying size.
void write_in_pieces(SpillBuffer& buffer, const std::vector<std::byte>& bytes, unsigned seed) {
    std::mt19937 random(seed);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(random() % 70000 + 1, bytes.size() - at);
        buffer.write(std::span(bytes).subspan(at, n));
        at += n;
    }
}

TEST(SpillBuffer, ReadsBackInOrderBelowAndPastTheMemoryLimit) {
    kiv_test::TempDir dir;
    // Sizes around a 1000-byte limit and past the file's write pieces.
    for (std::size_t size : {0u, 1u, 999u, 1000u, 1001u, 65536u, 300001u}) {
        SpillBuffer buffer(dir.path(), 1000);
        const std::vector<std::byte> bytes = random_bytes(size, static_cast<unsigned>(size));
        write_in_pieces(buffer, bytes, 7);
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(buffer.spilled(), size > 1000) << size;
        EXPECT_EQ(replayed(buffer), bytes) << size;
        EXPECT_EQ(replayed(buffer), bytes) << "a second replay, " << size;
        // The file, when there is one, has no name in the directory.
        EXPECT_EQ(entries_in(dir.path()), 0) << size;
    }
}

TEST(SpillBuffer, ClearStartsAgainAndAMoveTakesTheBytesAlong) {
    kiv_test::TempDir dir;
    SpillBuffer buffer(dir.path(), 16);
    buffer.write(random_bytes(5000, 1).data(), 5000);
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(replayed(buffer).empty());

    const std::vector<std::byte> bytes = random_bytes(3000, 2);
    write_in_pieces(buffer, bytes, 3);
    SpillBuffer moved(std::move(buffer));
    EXPECT_EQ(replayed(moved), bytes);
    SpillBuffer assigned(dir.path());
    assigned.write(random_bytes(10, 4).data(), 10);
    assigned = std::move(moved);
    EXPECT_EQ(replayed(assigned), bytes);
}

TEST(SpillBuffer, BuffersSharingABudgetSpillWhatItCannotHold) {
    kiv_test::TempDir dir;
    kiv::MemoryBudget budget(1500);
    const std::vector<std::byte> bytes = random_bytes(5000, 9);
    {
        SpillBuffer first(dir.path(), 1000, &budget);
        SpillBuffer second(dir.path(), 1000, &budget);
        write_in_pieces(first, std::vector<std::byte>(bytes.begin(), bytes.begin() + 900), 1);
        write_in_pieces(second, bytes, 2); // 600 bytes of budget are left for it
        EXPECT_FALSE(first.spilled());
        EXPECT_TRUE(second.spilled());
        // Once bytes went to the file, later ones follow them there, even
        // when the budget has room again.
        first.write(bytes.data(), 50);
        SpillBuffer moved(std::move(first));
        EXPECT_EQ(replayed(second), bytes);
        std::vector<std::byte> expected(bytes.begin(), bytes.begin() + 900);
        expected.insert(expected.end(), bytes.begin(), bytes.begin() + 50);
        EXPECT_EQ(replayed(moved), expected);
    }
    // Every buffer gave its share back.
    EXPECT_EQ(budget.take(2000), 1500u);
}

TEST(SpillBuffer, ADirectoryThatCannotHoldTheFileIsFatalOnlyWhenItIsNeeded) {
    kiv_test::TempDir dir;
    SpillBuffer buffer(dir / "absent", 8);
    buffer.write("12345678", 8); // fits in memory: no file yet
    EXPECT_THROW(buffer.write("9", 1), kiv::FatalError);
}

} // namespace

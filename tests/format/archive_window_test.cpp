#include "format/archive_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "../commands/extract_archive_builder.h"
#include "common/error.h"
#include "harness.h"

namespace {

using kiv::ArchiveWindow;
using kiv::EntryHeader;

const std::function<void()> nothing_waits = [] {};

// What a walk over an archive sees of each entry: its name, where its data
// start, and the bytes held for it.
struct Seen {
    std::string name;
    long offset = 0;
    std::string held;
    bool was_held = false;
};

struct Walk {
    std::vector<Seen> entries;
    bool end_mark = false;
};

// The walk through the window, holding `claimed` bytes of each entry (its
// packed size, or `extra` more).
Walk walk_window(const std::string& path, std::size_t extra = 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ArchiveWindow window(fd, 0);
    Walk walk;
    EntryHeader header;
    while (window.next_header(header, false, nothing_waits)) {
        Seen seen{header.name, static_cast<long>(window.offset()), {}, false};
        const kiv::HeldBytes held =
            window.hold(static_cast<std::size_t>(header.packed_size) + extra);
        seen.was_held = held.piece != nullptr;
        seen.held.assign(held.bytes.begin(), held.bytes.end());
        walk.entries.push_back(seen);
        window.skip(static_cast<std::uint64_t>(header.packed_size));
    }
    walk.end_mark = window.stopped_at_end_mark();
    close(fd);
    return walk;
}

// The same walk over a stream, as the commands read an archive otherwise.
Walk walk_stream(const std::string& path) {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    EXPECT_NE(stream, nullptr);
    Walk walk;
    EntryHeader header;
    while (kiv::get_header(stream, &header, false, false)) {
        const long offset = std::ftell(stream);
        std::string data(static_cast<std::size_t>(header.packed_size), '\0');
        data.resize(std::fread(data.data(), 1, data.size(), stream));
        walk.entries.push_back(Seen{header.name, offset, data, true});
        std::fseek(stream, offset + header.packed_size, SEEK_SET);
    }
    walk.end_mark = kiv::stopped_at_end_mark(stream);
    std::fclose(stream);
    return walk;
}

std::string bytes_of(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

// Entries across the window's pieces: each one's header and data are read
// as a stream gives them, wherever a piece ends; data up to the hold limit
// are held, larger data are left to be read at their position.
TEST(ArchiveWindow, WalksAsAStreamAcrossPieces) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        bool cut; // the archive ends without its end mark
    };
    constexpr std::size_t piece = ArchiveWindow::piece_size;
    constexpr std::size_t limit = ArchiveWindow::hold_limit;
    const std::vector<Case> cases = {
        {"small entries", {0, 1, 100, 5000}, false},
        {"a header across the end of a piece", {piece - 40, 10, 20}, false},
        {"data across the end of a piece", {piece - 500, 2000, 3}, false},
        {"data of the hold limit and one more", {limit, limit + 1, 7}, false},
        {"an entry larger than a piece", {3, 3 * piece + 11, 5}, false},
        {"no end mark", {10, 20}, true},
        {"nothing but the end mark", {}, false},
        {"an empty file", {}, true},
    };
    for (const Case& c : cases) {
        kiv_test::TempDir dir;
        std::vector<kiv_test::TestEntry> entries;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            std::string name = "f";
            name += std::to_string(i);
            entries.push_back(
                kiv_test::file_entry(name, bytes_of(c.sizes[i], static_cast<char>(i))));
        }
        std::string archive = kiv_test::build_archive(entries);
        if (c.cut) archive.pop_back();
        kiv_test::write_file(dir / "a.lzh", archive);
        const Walk window = walk_window(dir / "a.lzh");
        const Walk stream = walk_stream(dir / "a.lzh");
        EXPECT_EQ(window.end_mark, !c.cut) << c.what;
        EXPECT_EQ(window.end_mark, stream.end_mark) << c.what;
        ASSERT_EQ(window.entries.size(), stream.entries.size()) << c.what;
        for (std::size_t i = 0; i < window.entries.size(); ++i) {
            const Seen& seen = window.entries[i];
            EXPECT_EQ(seen.name, stream.entries[i].name) << c.what;
            EXPECT_EQ(seen.offset, stream.entries[i].offset) << c.what;
            EXPECT_EQ(seen.was_held, c.sizes[i] <= limit) << c.what << ", entry " << i;
            if (seen.was_held) {
                EXPECT_EQ(seen.held, stream.entries[i].held) << c.what;
            }
        }
    }
}

// Bytes claimed past the end of the file are not held: the decoder then
// reads at the position, and meets the end as a stream would.
TEST(ArchiveWindow, HoldsNothingPastTheEndOfTheFile) {
    kiv_test::TempDir dir;
    kiv_test::write_file(dir / "a.lzh",
                         kiv_test::build_archive({kiv_test::file_entry("f", "abcdef")}));
    const Walk reaching_the_mark = walk_window(dir / "a.lzh", 1); // the end mark is the last byte
    ASSERT_EQ(reaching_the_mark.entries.size(), 1u);
    EXPECT_TRUE(reaching_the_mark.entries[0].was_held);
    EXPECT_EQ(reaching_the_mark.entries[0].held, std::string("abcdef\0", 7));
    const Walk past_the_end = walk_window(dir / "a.lzh", 2);
    ASSERT_EQ(past_the_end.entries.size(), 1u);
    EXPECT_FALSE(past_the_end.entries[0].was_held);
}

// A header cut short is the same fatal error as from a stream.
TEST(ArchiveWindow, AHeaderCutShortIsFatal) {
    kiv_test::TempDir dir;
    const std::string archive = kiv_test::build_archive({kiv_test::file_entry("name", "data")});
    kiv_test::write_file(dir / "a.lzh", archive.substr(0, 15));
    EXPECT_THROW(walk_window(dir / "a.lzh"), kiv::FatalError);
    EXPECT_THROW(walk_stream(dir / "a.lzh"), kiv::FatalError);
}

} // namespace

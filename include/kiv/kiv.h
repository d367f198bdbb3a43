// kiv as a library: the codec and the archive walk without the command line.
// Nothing here is process-wide: calls on different threads share nothing.
// Fatal conditions (an unreadable archive, for instance) are thrown as
// kiv::FatalError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kiv {

struct Compressed {
    std::vector<unsigned char> packed;
    std::uint16_t crc = 0; // CRC-16 of the data
    // False when the packed form would not be smaller than the data: it was
    // cut there, and the data are better stored as they are ("-qz0-").
    bool smaller = true;
};

// Compresses `data` with method 1, 5, 6 or 7 ("-qz1-", "-qz5-" to "-qz7-").
Compressed compress(std::span<const unsigned char> data, int method);

// Decodes `packed`, data of method 1 to 9, into `size` bytes, handed to
// `sink` a block at a time; returns their CRC-16.
std::uint16_t decompress(std::span<const unsigned char> packed, int method, std::size_t size,
                         const std::function<void(std::span<const unsigned char>)>& sink);

struct EntryInfo {
    std::string name;
    std::string method; // "-qz5-" and so on
    std::uint32_t packed_size = 0;
    std::uint32_t original_size = 0;
    std::uint16_t crc = 0;
    int header_level = 0;
};

// Reads the entry headers of `archive` from its current position, passing
// over each entry's data, and calls `visit` for each until it returns false
// or the archive ends. Returns the number of entries visited.
int walk_headers(std::FILE* archive, const std::function<bool(const EntryInfo&)>& visit);

} // namespace kiv

// Builds small archives of level-2 Unix entries for the extraction tests, so
// that a test states exactly the entries it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv_test {

struct TestEntry {
    std::string name; // as stored: '/' separated, "link|target" for links
    std::string data; // stored as "-qz0-" unless `method` says otherwise
    std::uint16_t mode = 0100644;
    std::uint32_t stamp = 1000000000;
    std::uint16_t uid = 0;
    std::uint16_t gid = 0;
    std::string method = "-qz0-";
};

inline TestEntry file_entry(const std::string& name, const std::string& data,
                            std::uint16_t mode = 0100644, std::uint32_t stamp = 1000000000) {
    return TestEntry{name, data, mode, stamp, 0, 0, "-qz0-"};
}

inline TestEntry directory_entry(const std::string& name, std::uint16_t mode = 040755,
                                 std::uint32_t stamp = 1000000000) {
    return TestEntry{name, "", mode, stamp, 0, 0, "-qzd-"};
}

inline TestEntry link_entry(const std::string& name, std::uint32_t stamp = 1000000000) {
    return TestEntry{name, "", 0120777, stamp, 0, 0, "-qzd-"};
}

inline std::uint16_t crc16_arc(const std::string& bytes) {
    std::uint16_t crc = 0;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

inline void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One level-2 header with the extensions name (0x01), mode (0x50) and owner
// (0x51), followed by the entry's data.
inline std::string level2_entry(const TestEntry& entry) {
    std::vector<std::string> extensions;
    extensions.push_back(std::string(1, '\x01') + entry.name);
    std::string mode(1, '\x50');
    put_le(mode, entry.mode, 2);
    extensions.push_back(mode);
    std::string owner(1, '\x51');
    put_le(owner, entry.gid, 2);
    put_le(owner, entry.uid, 2);
    extensions.push_back(owner);

    std::size_t total = 26;
    for (const std::string& extension : extensions) total += extension.size() + 2;
    // A length that is a multiple of 256 would read as the end mark.
    if (total % 256 == 0) {
        extensions.push_back(std::string("\x7f\x00", 2)); // an unknown type, skipped
        total += 4;
    }

    std::string header;
    put_le(header, static_cast<std::uint32_t>(total), 2);
    header += entry.method.substr(0, 5);
    put_le(header, static_cast<std::uint32_t>(entry.data.size()), 4);
    put_le(header, static_cast<std::uint32_t>(entry.data.size()), 4);
    put_le(header, entry.stamp, 4);
    header += '\x20';
    header += '\x02';
    put_le(header, crc16_arc(entry.data), 2);
    header += 'U';
    put_le(header, static_cast<std::uint32_t>(extensions[0].size() + 2), 2);
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        header += extensions[i];
        const std::size_t next = i + 1 < extensions.size() ? extensions[i + 1].size() + 2 : 0;
        put_le(header, static_cast<std::uint32_t>(next), 2);
    }
    return header + entry.data;
}

inline std::string build_archive(const std::vector<TestEntry>& entries) {
    std::string archive;
    for (const TestEntry& entry : entries) archive += level2_entry(entry);
    return archive + std::string(1, '\0');
}

} // namespace kiv_test

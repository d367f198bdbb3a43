// Builds entry headers byte by byte for the reader's tests, independently of
// kiv's header writer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv_test {

using Bytes = std::string;

inline void put16(Bytes& b, std::uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8 & 0xFF);
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline unsigned sum8(const Bytes& b, std::size_t from, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<unsigned char>(b[from + i]);
    return s & 0xFF;
}

struct Extension {
    int type;
    Bytes data;
};

struct HeaderFields {
    std::string method = "-qz5-";
    std::uint32_t packed = 10;
    std::uint32_t original = 20;
    std::uint32_t stamp = 0;
    int attribute = 0x20;
    std::string name = "file.txt";
    std::uint16_t crc = 0x1234;
    int os_id = 'U';
    std::vector<Extension> extensions;
};

// 16-bit little-endian value as extension data.
inline Bytes word(std::uint32_t v) {
    Bytes b;
    put16(b, v);
    return b;
}
inline Bytes longword(std::uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}

// The common part at offsets 2..20 (method to level).
inline void put_common(Bytes& b, const HeaderFields& h, int attribute, int level) {
    b += h.method;
    put32(b, h.packed);
    put32(b, h.original);
    put32(b, h.stamp);
    b += static_cast<char>(attribute);
    b += static_cast<char>(level);
}

inline void put_extensions(Bytes& b, const std::vector<Extension>& extensions) {
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        b += static_cast<char>(extensions[i].type);
        b += extensions[i].data;
        put16(b, i + 1 < extensions.size() ? extensions[i + 1].data.size() + 3 : 0);
    }
}

// Level 0; `tail` follows the CRC (e.g. "U" + Unix extension data). With
// `with_crc` false the oldest form (no CRC, no tail) is made.
inline Bytes level0(const HeaderFields& h, const Bytes& tail = "", bool with_crc = true) {
    Bytes b(2, '\0');
    put_common(b, h, h.attribute, 0);
    b += static_cast<char>(h.name.size());
    b += h.name;
    if (with_crc) {
        put16(b, h.crc);
        b += tail;
    }
    b[0] = static_cast<char>(b.size() - 2);
    b[1] = static_cast<char>(sum8(b, 2, b.size() - 2));
    return b;
}

// Level 1: base header plus extensions; `packed` is the data length only, the
// skip size is computed.
inline Bytes level1(const HeaderFields& h) {
    Bytes b(2, '\0');
    HeaderFields skip = h;
    std::uint32_t extension_bytes = 0;
    for (const Extension& e : h.extensions) extension_bytes += e.data.size() + 3;
    skip.packed = h.packed + extension_bytes;
    put_common(b, skip, 0x20, 1);
    b += static_cast<char>(h.name.size());
    b += h.name;
    put16(b, h.crc);
    b += static_cast<char>(h.os_id);
    put16(b, h.extensions.empty() ? 0 : h.extensions[0].data.size() + 3);
    b[0] = static_cast<char>(b.size() - 2);
    b[1] = static_cast<char>(sum8(b, 2, b.size() - 2));
    put_extensions(b, h.extensions);
    return b;
}

// Level 2: the name goes into extension 0x01 first when not empty.
inline Bytes level2(const HeaderFields& h) {
    std::vector<Extension> extensions;
    if (!h.name.empty()) extensions.push_back({0x01, h.name});
    extensions.insert(extensions.end(), h.extensions.begin(), h.extensions.end());
    Bytes b(2, '\0');
    put_common(b, h, 0x20, 2);
    put16(b, h.crc);
    b += static_cast<char>(h.os_id);
    put16(b, extensions.empty() ? 0 : extensions[0].data.size() + 3);
    put_extensions(b, extensions);
    b[0] = static_cast<char>(b.size() & 0xFF);
    b[1] = static_cast<char>(b.size() >> 8);
    return b;
}

} // namespace kiv_test

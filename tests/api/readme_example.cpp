/*
 * Round trip in memory: a repeating text is compressed with method 7 and decompressed through a
 * block callback, and the exit status is 0 only if it shrank, came back equal and both CRCs agree.
 */
#include <kiv/kiv.h>

#include <cstdio>
#include <string>

int main() {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "a line of text, " + std::to_string(i % 10) + "\n";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const kiv::Compressed packed = kiv::compress({bytes, text.size()}, 7);
    std::string back;
    const std::uint16_t crc = kiv::decompress(packed.packed, 7, text.size(), [&](auto block) {
        back.append(block.begin(), block.end());
    });
    std::printf("%zu bytes packed into %zu, CRC %04x\n", text.size(), packed.packed.size(), crc);
    return packed.smaller && back == text && crc == packed.crc ? 0 : 1;
}
